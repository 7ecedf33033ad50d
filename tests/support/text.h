// Text split into lines, as the tests read what a program or a file wrote.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The lines read from `in`, without their line breaks; a last line without
// one counts too.
inline std::vector<std::string> lines_of(std::istream &in) {
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The lines of `text`, the same way.
inline std::vector<std::string> lines(const std::string &text) {
    std::istringstream in(text);
    return lines_of(in);
}

// The lines of the file at `path`; none when it cannot be read.
inline std::vector<std::string> file_lines(const std::string &path) {
    std::ifstream in(path);
    return lines_of(in);
}
