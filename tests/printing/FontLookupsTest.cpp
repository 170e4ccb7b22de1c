// The FreeType calls the PDF's fonts go through (printing/FontLookups.cpp) answer as
// FreeType itself does: glyph look-ups per face and character map, also for a face
// opened where an ended one was, and glyph loads unchanged but at the design size.
#include <dlfcn.h>
#include <ft2build.h>
#include <gtest/gtest.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cstdio>
#include <string>
#include <vector>

#include "printing/Report.h"

namespace {

using GetCharIndex = FT_UInt (*)(FT_Face, FT_ULong);
using LoadGlyph = FT_Error (*)(FT_Face, FT_UInt, FT_Int32);

// FreeType's own functions, behind the ones linked here.
const GetCharIndex realCharIndex =
    reinterpret_cast<GetCharIndex>(dlsym(RTLD_NEXT, "FT_Get_Char_Index"));
const LoadGlyph realLoad = reinterpret_cast<LoadGlyph>(dlsym(RTLD_NEXT, "FT_Load_Glyph"));

// The file fontconfig picks for a family (the layouts' "Arial" is Liberation Sans here).
std::string fontFile(const std::string& family) {
    std::string cmd = "fc-match -f '%{file}' '" + family + "'";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::vector<FT_UInt> glyphsOf(FT_Face face, GetCharIndex lookup) {
    std::vector<FT_UInt> out;
    for (FT_ULong c = 0; c < 0x10000; ++c) out.push_back(lookup(face, c));
    return out;
}

std::vector<FT_Vector> points(FT_Face face) {
    const FT_Outline& o = face->glyph->outline;
    return std::vector<FT_Vector>(o.points, o.points + o.n_points);
}

bool samePoints(const std::vector<FT_Vector>& a, const std::vector<FT_Vector>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].x != b[i].x || a[i].y != b[i].y) return false;
    return true;
}

class FontLookupsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tms::report::fontLookupsLinked());
        ASSERT_NE(realCharIndex, nullptr);
        ASSERT_NE(realLoad, nullptr);
        ASSERT_EQ(FT_Init_FreeType(&library_), 0);
    }
    void TearDown() override { FT_Done_FreeType(library_); }
    FT_Face open(const std::string& family) {
        FT_Face face = nullptr;
        EXPECT_EQ(FT_New_Face(library_, fontFile(family).c_str(), 0, &face), 0) << family;
        return face;
    }
    FT_Library library_ = nullptr;
};

TEST_F(FontLookupsTest, GlyphLookUpsAnswerAsFreeTypePerFaceAndMapAlsoAfterFacesEnd) {
    // Two faces with different glyph orders, opened one after the other where the
    // first was (an ended face's answers must not stay with its address).
    FT_Face sans = open("Liberation Sans");
    ASSERT_NE(sans, nullptr);
    const auto sansGlyphs = glyphsOf(sans, realCharIndex);
    EXPECT_EQ(glyphsOf(sans, FT_Get_Char_Index), sansGlyphs);
    EXPECT_EQ(glyphsOf(sans, FT_Get_Char_Index), sansGlyphs);  // the second time, remembered
    // Another character map of the same face answers for itself.
    for (int m = 0; m < sans->num_charmaps; ++m) {
        ASSERT_EQ(FT_Set_Charmap(sans, sans->charmaps[m]), 0);
        EXPECT_EQ(glyphsOf(sans, FT_Get_Char_Index), glyphsOf(sans, realCharIndex)) << m;
    }
    FT_Done_Face(sans);
    for (const char* family : {"Liberation Mono", "Liberation Serif", "Liberation Sans"}) {
        FT_Face face = open(family);
        ASSERT_NE(face, nullptr);
        const auto real = glyphsOf(face, realCharIndex);
        if (std::string(family) != "Liberation Sans") {
            EXPECT_NE(real, sansGlyphs) << family;
        }
        EXPECT_EQ(glyphsOf(face, FT_Get_Char_Index), real) << family;
        FT_Done_Face(face);
    }
}

TEST_F(FontLookupsTest, GlyphLoadsGiveFreeTypesOutlinesUnhintedAtTheDesignSizeOnly) {
    FT_Face face = open("Liberation Sans");
    ASSERT_NE(face, nullptr);
    FT_UInt a = realCharIndex(face, 'a');
    // At the design size (Qt's outlines for the PDF's font): as FreeType loads it
    // unhinted (which hinting there does not move either: the time is what it saves).
    ASSERT_EQ(FT_Set_Char_Size(face, face->units_per_EM << 6, face->units_per_EM << 6, 0, 0), 0);
    ASSERT_EQ(realLoad(face, a, FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING), 0);
    const auto unhinted = points(face);
    ASSERT_EQ(FT_Load_Glyph(face, a, FT_LOAD_NO_BITMAP), 0);
    EXPECT_TRUE(samePoints(points(face), unhinted));
    // At a printing size the flags go through as they came: hinted where asked.
    ASSERT_EQ(FT_Set_Pixel_Sizes(face, 0, 13), 0);
    ASSERT_EQ(realLoad(face, a, FT_LOAD_NO_BITMAP), 0);
    const auto hinted = points(face);
    ASSERT_EQ(realLoad(face, a, FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING), 0);
    const auto plain = points(face);
    ASSERT_FALSE(samePoints(hinted, plain));  // else this size tells nothing
    ASSERT_EQ(FT_Load_Glyph(face, a, FT_LOAD_NO_BITMAP), 0);
    EXPECT_TRUE(samePoints(points(face), hinted));
    FT_Done_Face(face);
}

}  // namespace
