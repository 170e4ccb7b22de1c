/*
 * Looks up embedded files by name and fills their placeholders in a single pass. webPage takes its
 * template from webAsset and copies the values in as given; it does not call htmlEscaped itself.
 */
#include "display/WebAssets.h"

#include <algorithm>
#include <stdexcept>

namespace tms {
namespace generated {
struct Asset {
    const char* name;
    std::string_view bytes;
};
extern const Asset kAssets[];
}  // namespace generated

std::optional<std::string_view> webAsset(std::string_view name) {
    // The table ends at an entry whose name is null; without one the walk would run past the end.
    for (const generated::Asset* a = generated::kAssets; a->name; ++a)
        if (name == a->name) return a->bytes;
    return std::nullopt;
}

std::string webPage(std::string_view name, const PageValues& values) {
    auto page = webAsset(name);
    if (!page) throw std::logic_error("no page " + std::string(name));
    std::string_view rest = *page;
    std::string out;
    out.reserve(rest.size() + 4096);
    for (size_t open; (open = rest.find("{{")) != std::string_view::npos;) {
        size_t close = rest.find("}}", open + 2);
        // An opening without its close is no placeholder: the remainder goes out as it stands.
        if (close == std::string_view::npos) break;
        std::string_view key = rest.substr(open + 2, close - open - 2);
        auto it = std::find_if(values.begin(), values.end(),
                               [key](const auto& v) { return v.first == key; });
        if (it == values.end())
            throw std::logic_error("no value for {{" + std::string(key) + "}} of " +
                                   std::string(name));
        out.append(rest.substr(0, open)).append(it->second);
        // Moves on in the template only, so a {{ inside a value is not expanded. With x = 1,
        // a{{x}}b has given a1 by now and leaves b.
        rest.remove_prefix(close + 2);
    }
    return out.append(rest);
}

std::string htmlEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Reads the source once, so the & of a reference just written is not escaped again.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace tms
