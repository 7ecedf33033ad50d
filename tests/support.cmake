# The test bed's code that the tests and the benchmarks share, from the top
# of the tree when either is built: the helpers over made-up data, the fault
# injector and the harness.

# The test bed's helpers that need nothing but the standard library and the
# tone core's headers: text split into lines, the renderer's event list.
add_library(tunorak_test_headers INTERFACE)
target_include_directories(tunorak_test_headers INTERFACE ${CMAKE_CURRENT_LIST_DIR}/support)

# Faults injected for real: preloaded into the program, this kills the test's
# server right before a chosen libjack call, or fails a chosen allocation of
# the program's own. Built without the sanitizers, whose runtime owns the
# allocator in their builds; there it injects the kills alone.
add_library(tunorak_faults MODULE ${CMAKE_CURRENT_LIST_DIR}/faults/interposer.cpp)
set_property(TARGET tunorak_faults PROPERTY COMPILE_OPTIONS -Wall -Wextra)
set_property(TARGET tunorak_faults PROPERTY LINK_OPTIONS "")
target_include_directories(tunorak_faults SYSTEM PRIVATE ${JACK_INCLUDE_DIRS})
target_link_libraries(tunorak_faults PRIVATE ${CMAKE_DL_LIBS})
if(TUNORAK_SANITIZE)
  target_compile_definitions(tunorak_faults PRIVATE TUNORAK_FAULTS_NO_ALLOC=1)
endif()

# What scripts/private-jackd asks whether a client can join the server it
# starts, for the tests' servers (the scripts build their own). Built
# without the sanitizers, as a tool of the test bed's: a leak report at its
# exit would change its answer.
add_executable(tunorak_jack_ready ${PROJECT_SOURCE_DIR}/scripts/jack-ready.cpp)
set_property(TARGET tunorak_jack_ready PROPERTY COMPILE_OPTIONS -Wall -Wextra)
set_property(TARGET tunorak_jack_ready PROPERTY LINK_OPTIONS "")
target_link_libraries(tunorak_jack_ready PRIVATE PkgConfig::JACK)

# The test bed's own code, one copy of each helper: child processes, the
# private servers and display, the test's JACK clients, the tone checker, and
# the headers above and the table of start-up calls (faults/). No GoogleTest
# in it: the benchmarks may link it too.
set(harness ${CMAKE_CURRENT_LIST_DIR}/e2e)
add_library(tunorak_test_support STATIC
  ${harness}/child.cpp
  ${harness}/servers.cpp
  ${harness}/probes.cpp
  ${harness}/tone_check.cpp
  ${harness}/display.cpp
  ${harness}/hang_report.cpp)
target_include_directories(tunorak_test_support PUBLIC ${harness} ${CMAKE_CURRENT_LIST_DIR}/faults)
target_compile_definitions(tunorak_test_support PUBLIC TUNORAK_BIN="$<TARGET_FILE:tunorak>"
  TUNORAK_FAULTS_LIB="$<TARGET_FILE:tunorak_faults>"
  TUNORAK_PRIVATE_JACKD="${PROJECT_SOURCE_DIR}/scripts/private-jackd"
  TUNORAK_JACK_READY="$<TARGET_FILE:tunorak_jack_ready>"
  TUNORAK_PRIVATE_PIPEWIRE="${PROJECT_SOURCE_DIR}/scripts/private-pipewire"
  TUNORAK_LEGS="${PROJECT_SOURCE_DIR}/scripts/legs.sh"
  TUNORAK_ICON="${PROJECT_SOURCE_DIR}/data/tunorak.svg")
target_link_libraries(tunorak_test_support PUBLIC tunorak_test_headers PkgConfig::JACK PkgConfig::X11
  Threads::Threads)
add_dependencies(tunorak_test_support tunorak tunorak_faults tunorak_jack_ready)

# The netjack2 pair of the tests' own, for its end-to-end tests and its
# benchmark.
add_library(tunorak_netjack STATIC ${harness}/netjack.cpp)
target_link_libraries(tunorak_netjack PUBLIC tunorak_test_support)
