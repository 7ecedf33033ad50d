// The font configuration, loaded on a helper thread while the toolkit waits
// on the display at start-up.
#pragma once

// Main thread, at start-up, before the toolkit: starts loading the font
// configuration in the background. The slider's value is the first text
// the window lays out; whatever of the loading is not done by then is done
// on the GUI thread, as it would be without this.
void begin_loading_fonts();
