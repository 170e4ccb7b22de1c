#include "display/WebAssets.h"

namespace tms {
namespace generated {
struct Asset {
    const char* name;
    std::string_view bytes;
};
extern const Asset kAssets[];
}  // namespace generated

std::optional<std::string_view> webAsset(std::string_view name) {
    for (const generated::Asset* a = generated::kAssets; a->name; ++a)
        if (name == a->name) return a->bytes;
    return std::nullopt;
}

}  // namespace tms
