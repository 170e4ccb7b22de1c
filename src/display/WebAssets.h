#pragma once
// The files of the pages the server serves (the kitchen screen's, src/display/web, and
// the status page, src/service/web), built into the executable. A page that shows the
// server's state is a template: "{{name}}" marks where the server puts its text.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tms {

// The bytes of the file of that name; nothing when there is none.
std::optional<std::string_view> webAsset(std::string_view name);

using PageValues = std::vector<std::pair<std::string_view, std::string>>;
// The file of that name with each "{{name}}" replaced by its value (HTML: the caller
// escapes what it puts there). A missing file, or a placeholder without a value, is a
// std::logic_error (a fault of the build, never of the data).
std::string webPage(std::string_view name, const PageValues& values);
// The text as it is put into a page: & < > " ' as character references.
std::string htmlEscaped(std::string_view text);

}  // namespace tms
