// In front of two FreeType calls, for the PDF of every ticket. Qt's PDF writer embeds
// each face anew in every document: it maps all 65,536 code points of the basic plane
// to glyphs (for the document's text map), and loads the outline of every glyph used
// at the face's design size (units per em as pixels), where the TrueType hinting
// interpreter runs for each glyph and moves nothing a printer can show. The two were
// three fifths of a ticket's PDF. Here a code point's glyph is remembered per face and
// character map, and a glyph loaded at the design size loads unhinted; every other
// call goes to FreeType as it came. The executable's definitions come first in the
// dynamic linker's search, so Qt's calls reach them.
#include <dlfcn.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "printing/Report.h"

namespace {

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using GetCharIndex = FT_UInt (*)(FT_Face, FT_ULong);
using LoadGlyph = FT_Error (*)(FT_Face, FT_UInt, FT_Int32);
using DoneFace = FT_Error (*)(FT_Face);
using DoneLibrary = FT_Error (*)(FT_Library);

constexpr FT_ULong kPlane = 0x10000;
constexpr uint16_t kUnknown = 0xFFFF;  // no glyph index of a face of 65,535 glyphs at most

// The glyphs of the basic plane's code points of one face and character map.
struct Table {
    FT_Face face;
    FT_CharMap map;
    std::vector<uint16_t> glyphs = std::vector<uint16_t>(kPlane, kUnknown);
};

// Per thread, without locks: Qt keeps a FreeType library and its faces per thread, and
// a face is looked up in, and done with, the thread that opened it. A plain pointer, so
// that it outlives the thread's destructors (Qt ends its faces after them); freed when
// the thread's library ends.
struct Tables {
    std::vector<std::unique_ptr<Table>> all;
    Table* last = nullptr;

    Table& of(FT_Face face) {
        if (last && last->face == face && last->map == face->charmap) return *last;
        for (auto& t : all)
            if (t->face == face && t->map == face->charmap) return *(last = t.get());
        all.push_back(std::make_unique<Table>(Table{face, face->charmap}));
        return *(last = all.back().get());
    }
    void forget(FT_Face face) {
        last = nullptr;
        std::erase_if(all, [face](const auto& t) { return t->face == face; });
    }
};
thread_local Tables* tables = nullptr;

}  // namespace

extern "C" {

FT_UInt FT_Get_Char_Index(FT_Face face, FT_ULong charcode) {
    static const auto real = next<GetCharIndex>("FT_Get_Char_Index");
    if (!face || charcode >= kPlane || face->num_glyphs >= kUnknown) return real(face, charcode);
    if (!tables) tables = new Tables;
    uint16_t& glyph = tables->of(face).glyphs[charcode];
    if (glyph == kUnknown) glyph = static_cast<uint16_t>(real(face, charcode));
    return glyph;
}

FT_Error FT_Load_Glyph(FT_Face face, FT_UInt glyph, FT_Int32 flags) {
    static const auto real = next<LoadGlyph>("FT_Load_Glyph");
    if (face && face->size && FT_IS_SCALABLE(face) && !(flags & FT_LOAD_NO_SCALE) &&
        face->size->metrics.x_ppem == face->units_per_EM &&
        face->size->metrics.y_ppem == face->units_per_EM)
        flags |= FT_LOAD_NO_HINTING;
    return real(face, glyph, flags);
}

FT_Error FT_Done_Face(FT_Face face) {
    static const auto real = next<DoneFace>("FT_Done_Face");
    if (tables) tables->forget(face);
    return real(face);
}

FT_Error FT_Done_FreeType(FT_Library library) {
    static const auto real = next<DoneLibrary>("FT_Done_FreeType");
    // Its faces end with it, not all through FT_Done_Face.
    delete tables;
    tables = nullptr;
    return real(library);
}

}  // extern "C"

namespace tms::report {
// Referenced by the renderer, so that this file is linked wherever tickets are.
bool fontLookupsLinked() {
    return true;
}
}  // namespace tms::report
