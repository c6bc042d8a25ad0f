// Test helper: headless Chromium (Debian's chromium) loading a page, for
// what a browser makes of it: the document after parsing, and a
// screenshot.  Each run gets a new empty profile.
#pragma once

#include <string>

namespace chromium {

// BW_CHROMIUM, else chromium or chromium-browser on PATH; empty when none.
std::string find();

// The document as the browser holds it once the page has loaded.
std::string dump_dom(const std::string& url);

// A PNG of the window (width x height CSS pixels) at `png`; true when
// written.
bool screenshot(const std::string& url, const std::string& png, int width, int height);

}  // namespace chromium
