// The page's files, built into the program from tools/vantrell/preview/.
#pragma once

#include <string>

namespace vantrell::tool::preview {

// The bytes of page.html, page.css or page.js; empty for any other name.
std::string pageFile(const std::string& name);

}  // namespace vantrell::tool::preview
