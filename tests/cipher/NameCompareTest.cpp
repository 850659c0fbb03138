#include "cipher/NameCompare.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

// newlocale() of the C library keeps a copy of LOCPATH that it never frees;
// the tests that compile locales set LOCPATH, so the leak checker is told.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace qd {
namespace {

using Collation = std::shared_ptr<const TNameCollation>;

int Sign(int v) { return (v > 0) - (v < 0); }

struct CompareCase {
    std::string a;
    std::string b;
    int expected;  // sign
};

void ExpectCases(const TNameCollation& c, const std::vector<CompareCase>& cases) {
    for (const auto& k : cases) {
        EXPECT_EQ(Sign(c.Compare(k.a, k.b)), k.expected) << '"' << k.a << "\" vs \"" << k.b << '"';
        EXPECT_EQ(Sign(c.Compare(k.b, k.a)), -k.expected) << '"' << k.b << "\" vs \"" << k.a << '"';
    }
}

// Checks that c is a consistent total order on names: reflexive,
// antisymmetric and transitive (for both "less" and "equal").
void ExpectTotalOrder(const TNameCollation& c, const std::vector<std::string>& names) {
    const size_t n = names.size();
    std::vector<int> s(n * n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) s[i * n + j] = Sign(c.Compare(names[i], names[j]));
    // Report a few violations, not thousands.
    int failures = 0;
    auto check = [&failures](bool ok, const char* what, size_t i, size_t j, size_t k) {
        if (ok || ++failures > 5) return;
        ADD_FAILURE() << what << ": names " << i << ", " << j << ", " << k;
    };
    for (size_t i = 0; i < n; ++i) {
        check(s[i * n + i] == 0, "not reflexive", i, i, i);
        for (size_t j = 0; j < n; ++j) check(s[i * n + j] == -s[j * n + i], "not antisymmetric", i, j, j);
    }
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
            for (size_t k = 0; k < n; ++k) {
                const int ij = s[i * n + j], jk = s[j * n + k], ik = s[i * n + k];
                check(!(ij <= 0 && jk <= 0 && ik > 0), "not transitive", i, j, k);
                check(!(ij == 0 && jk == 0 && ik != 0), "equality not transitive", i, j, k);
            }
}

// Random names from pieces: ASCII in both cases, digits, punctuation, letters
// with and without case in UTF-8, bytes that are not valid UTF-8, and Latin-1
// style single bytes.
std::vector<std::string> RandomNames(size_t count, uint32_t seed, bool validUtf8Only) {
    static const std::vector<std::string> valid = {
        "a", "A", "b", "B", "i", "I", "k", "s", "S", "z", "Z", "0", "9", "_", ".", " ", "[", "{", "~",
        "\xC3\xA4", "\xC3\x84", "\xC3\x9F", "ss", "SS", "\xC4\xB1", "\xC4\xB0", "\xE2\x84\xAA",
        "\xEF\xAC\x81", "fi", "\xCE\xA9", "\xCF\x89", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "\xE4\xB8\xAD"};
    static const std::vector<std::string> invalid = {"\xFF", "\xFE", "\xC3", "\xE2\x82", "\xC0\xAF",
                                                     "\xED\xA0\x80", "\x80", "\xE4", "\xC4", "\xDD", "\xFD"};
    std::mt19937 rng(seed);
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        std::string name;
        const int pieces = int(rng() % 6);
        for (int p = 0; p < pieces; ++p) {
            if (!validUtf8Only && rng() % 5 == 0)
                name += invalid[rng() % invalid.size()];
            else
                name += valid[rng() % valid.size()];
        }
        names.push_back(name);
    }
    return names;
}

// What the Unicode collation must agree with for valid UTF-8: the whole
// names as code points, each put through ICU's simple case folding, compared
// in code point order.
int ReferenceCompare(const std::string& a, const std::string& b, bool turkic) {
    const uint32_t options = turkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT;
    auto folded = [&](const std::string& s) {
        std::vector<UChar32> out;
        for (size_t i = 0; i < s.size();) {
            UChar32 c;
            int32_t k = int32_t(i);
            U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), k, int32_t(s.size()), c);
            EXPECT_GE(c, 0) << s;
            out.push_back(u_foldCase(c, options));
            i = size_t(k);
        }
        return out;
    };
    const auto fa = folded(a), fb = folded(b);
    return fa < fb ? -1 : (fb < fa ? 1 : 0);
}

// ---- Unicode folding -------------------------------------------------------------

TEST(UnicodeNames, CaseInsensitiveOrder) {
    ExpectCases(*TNameCollation::Unicode(false),
                {
                    {"readme.txt", "README.TXT", 0},
                    {"", "", 0},
                    {"", "a", -1},
                    {"abc", "abcd", -1},
                    {"ABC", "abcd", -1},
                    {"abc", "ABD", -1},
                    {"_", "A", -1},  // folding goes to lower case: '_' (0x5F) < 'a' (0x61)
                    {"Z", "_", 1},
                    {"[", "{", -1},  // only letters fold
                    {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC", 0},  // ÄÖÜ / äöü
                    {"STRASSE", "stra\xC3\x9F" "e", -1},  // one character never equals two: ß is not ss
                    {"Stra\xC3\x9F" "e", "STRASSE", 1},
                    {"a", "\xC3\xA4", -1},                          // code point order: a < ä
                    {"\xC3\xA4", "b", 1},                           // ä after every ASCII letter
                    {"\xCE\xA9mega", "\xCF\x89MEGA", 0},            // Greek omega
                    {"\xE2\x84\xAA", "k", 0},                       // Kelvin sign folds to k
                    {"\xEF\xAC\x81le", "FILE", 1},                  // the fi ligature stays one letter
                    {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", 0},    // Deseret capital / small
                    {"i", "I", 0},
                    {"\xC4\xB1", "I", 1},                           // dotless i is its own letter
                    {"\xC4\xB0", "i", 1},                           // dotted I folds to i + dot
                });
}

TEST(UnicodeNames, TurkicFoldingPairsDottedAndDotlessI) {
    ExpectCases(*TNameCollation::Unicode(true),
                {
                    {"i", "\xC4\xB0", 0},                   // i / İ
                    {"\xC4\xB1", "I", 0},                   // ı / I
                    {"i", "I", -1},                         // I folds to ı, which sorts after i
                    {"D\xC4\xB0Z\xC4\xB0N", "dizin", 0},    // DİZİN
                    {"I\xC5\x9EIK", "\xC4\xB1\xC5\x9F\xC4\xB1k", 0},  // IŞIK / ışık
                    {"file", "FILE", -1},
                    {"readme", "README", 0},
                });
}

TEST(UnicodeNames, NameEndsAtFirstZeroByte) {
    const auto c = TNameCollation::Unicode(false);
    EXPECT_EQ(c->Compare(std::string("ab\0zz", 5), "AB"), 0);
    char buffer[260] = "Report.doc";
    buffer[200] = 'x';  // bytes after the terminator do not count
    EXPECT_EQ(c->Compare(std::string_view(buffer, sizeof buffer), "REPORT.DOC"), 0);
    char accented[260] = "\xC3\xA4rger";
    accented[100] = 'x';
    EXPECT_EQ(c->Compare(std::string_view(accented, sizeof accented), "\xC3\x84RGER"), 0);
}

// The byte loop that serves ASCII (and identical non-ASCII bytes) must give
// exactly the result of ICU's folding of the whole names.
TEST(UnicodeNames, FastPathAgreesWithFullFolding) {
    for (bool turkic : {false, true}) {
        const auto c = TNameCollation::Unicode(turkic);
        const auto names = RandomNames(300, turkic ? 7 : 3, true);
        std::mt19937 rng(11);
        for (size_t i = 0; i < names.size(); ++i) {
            // Names with a shared prefix reach deep into the byte loop.
            const std::string& a = names[i];
            const std::string b = names[rng() % names.size()];
            const std::string shared = names[rng() % names.size()];
            for (const auto& [x, y] : {std::pair{a, b}, std::pair{shared + a, shared + b},
                                       std::pair{a + shared, b + shared}, std::pair{shared + a, shared}}) {
                ASSERT_EQ(Sign(c->Compare(x, y)), Sign(ReferenceCompare(x, y, turkic)))
                    << "turkic=" << turkic << " \"" << x << "\" vs \"" << y << '"';
            }
        }
    }
}

TEST(UnicodeNames, InvalidUtf8StaysDistinctAndOrdered) {
    const auto c = TNameCollation::Unicode(false);
    ExpectCases(*c, {
                        {"a\xFF", "A\xFF", 0},              // folding still applies around the byte
                        {"\xFF", "\xFE", 1},
                        {"\xC3", "\xC3\xA4", 1},            // truncated sequence vs ä
                        {"\xE2\x82", "\xE2\x82\xAC", 1},    // truncated vs euro sign
                        {"\xC0\xAF", "/", 1},               // overlong slash is not a slash
                        {"\xED\xA0\x80", "\xED\xA0\x81", -1},  // encoded surrogates
                        {"\xF4\x90\x80\x80", "\xF4\x90\x80\x81", -1},
                        {"x\xE4y", "X\xC3\xA4Y", 1},        // Latin-1 byte is not ä
                    });
}

TEST(UnicodeNames, ConsistentTotalOrder) {
    const auto names = RandomNames(70, 42, false);
    ExpectTotalOrder(*TNameCollation::Unicode(false), names);
    ExpectTotalOrder(*TNameCollation::Unicode(true), names);
}

// ---- Turkish tables ---------------------------------------------------------------

TEST(TurkishTables, TablesArePermutationsWithMatchingInverse) {
    const auto t = TNameCollation::TurkishTables();
    EXPECT_EQ(t->Kind(), TNameCollation::TKind::ByteTables);
    EXPECT_TRUE(t->Usable());
    EXPECT_TRUE(t->Turkic());
    EXPECT_EQ(t->Rank()[0], 0);
    for (int c = 0; c < 256; ++c) EXPECT_EQ(t->Inverse()[t->Rank()[size_t(c)]], c);
    // Folding a folded rank changes nothing (upper case of upper case).
    for (int r = 0; r < 256; ++r) EXPECT_EQ(t->Fold()[t->Fold()[size_t(r)]], t->Fold()[size_t(r)]) << r;
}

TEST(TurkishTables, DottedAndDotlessIPairs) {
    ExpectCases(*TNameCollation::TurkishTables(),
                {
                    {"i", "\xDD", 0},        // i / İ
                    {"\xFD", "I", 0},        // ı / I
                    {"i", "I", 1},           // İ sorts right after i, I after ı
                    {"\xFD", "i", -1},
                    {"d\xDDz\xDDn", "DiZiN", 0},
                    {"\xFD\xFEIK", "I\xDE\xFDk", 0},  // ışIK / IŞık
                });
}

TEST(TurkishTables, LetterOrderOfTheCodePage) {
    // Case-insensitive order: Turkish letters after their base letters,
    // dotless i between h and i; other characters, then digits, then letters.
    ExpectCases(*TNameCollation::TurkishTables(),
                {
                    {"C", "\xE7", -1}, {"\xC7", "d", -1},   // c < ç < d
                    {"g", "\xF0", -1}, {"\xD0", "H", -1},   // g < ğ < h
                    {"H", "\xFD", -1}, {"\xDD", "j", -1},   // h < ı ... i < j
                    {"o", "\xF6", -1}, {"\xD6", "p", -1},   // o < ö < p
                    {"s", "\xFE", -1}, {"\xDE", "t", -1},   // s < ş < t
                    {"u", "\xFC", -1}, {"\xDC", "v", -1},   // u < ü < v
                    {"a", "\xE0", -1}, {"\xC0", "\xE4", -1}, {"\xC4", "b", -1},
                    {"_", "0", -1}, {"9", "a", -1},
                    {"Aa", "aA", 0},
                    {"abc", "ABCD", -1},                    // a name before its extensions
                    {"a ", "a", 1},                          // trailing blanks count
                });
}

TEST(TurkishTables, ConsistentTotalOrder) {
    ExpectTotalOrder(*TNameCollation::TurkishTables(), RandomNames(70, 5, false));
}

// ---- Tables from the C library's locales --------------------------------------------

TEST(LocaleTables, PlainCLocaleGivesByteOrderWithAsciiFolding) {
    const auto c = TNameCollation::LocaleTables("C");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Kind(), TNameCollation::TKind::ByteTables);
    ASSERT_TRUE(c->Usable());
    for (int b = 0; b < 256; ++b) EXPECT_EQ(c->Rank()[size_t(b)], b);
    ExpectCases(*c, {
                        {"abc", "ABC", 0},
                        {"\xE4", "\xC4", 1},  // no case outside ASCII
                        {"a", "_", -1},       // folding goes to upper case: 'A' (0x41) < '_'
                        {"abc", "abcd", -1},
                    });
    ExpectTotalOrder(*c, RandomNames(60, 9, false));
}

TEST(LocaleTables, MissingOrMultiByteLocales) {
    EXPECT_EQ(TNameCollation::LocaleTables("xx_YY.NOPE"), nullptr);
    EXPECT_EQ(TNameCollation::ForLocale("xx_YY.NOPE"), nullptr);
    EXPECT_EQ(TNameCollation::CodePageUnicode("xx_YY.NOPE"), nullptr);
    EXPECT_EQ(TNameCollation::LocaleTables("C.UTF-8"), nullptr);
    const auto utf8 = TNameCollation::ForLocale("C.UTF-8");
    ASSERT_NE(utf8, nullptr);
    EXPECT_EQ(utf8->Kind(), TNameCollation::TKind::Unicode);
    EXPECT_FALSE(utf8->Turkic());
    // The 7-bit C and POSIX locales still compare UTF-8 names the Unicode way.
    for (const char* name : {"C", "POSIX"}) {
        const auto c = TNameCollation::ForLocale(name);
        ASSERT_NE(c, nullptr) << name;
        EXPECT_EQ(c->Kind(), TNameCollation::TKind::Unicode) << name;
        EXPECT_EQ(c->Compare("\xC3\xA4", "\xC3\x84"), 0);
    }
}

TEST(LocaleTables, TurkicLocaleNames) {
    EXPECT_TRUE(TNameCollation::IsTurkicLocaleName("tr_TR.UTF-8"));
    EXPECT_TRUE(TNameCollation::IsTurkicLocaleName("tr"));
    EXPECT_TRUE(TNameCollation::IsTurkicLocaleName("TR_tr.ISO-8859-9"));
    EXPECT_TRUE(TNameCollation::IsTurkicLocaleName("az_AZ"));
    EXPECT_FALSE(TNameCollation::IsTurkicLocaleName("trk"));
    EXPECT_FALSE(TNameCollation::IsTurkicLocaleName("de_DE"));
    EXPECT_FALSE(TNameCollation::IsTurkicLocaleName("C.UTF-8"));
    EXPECT_FALSE(TNameCollation::IsTurkicLocaleName(""));
}

// Single-byte locales are rarely installed; when one is missing it is
// compiled with localedef into a temporary folder and found through LOCPATH.
class SingleByteLocale : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char templ[] = "/tmp/qd-locales-XXXXXX";
        if (::mkdtemp(templ)) FDir = templ;
        for (const auto& [name, source, charmap] : {std::tuple{"de_DE.ISO-8859-1", "de_DE", "ISO-8859-1"},
                                              std::tuple{"tr_TR.ISO-8859-9", "tr_TR", "ISO-8859-9"}}) {
            if (TNameCollation::LocaleTables(name)) continue;  // installed
            if (FDir.empty()) continue;
            const std::string command = std::string("localedef -i ") + source + " -f " + charmap + " " +
                                        FDir + "/" + name + " >/dev/null 2>&1";
            (void)std::system(command.c_str());
        }
    }
    static void TearDownTestSuite() {
        if (!FDir.empty()) std::filesystem::remove_all(FDir);
    }

    // Builds a collation while the compiled locales are visible.
    template <class Factory>
    static Collation Make(const char* name, Factory factory) {
        const char* old = std::getenv("LOCPATH");
        const std::string saved = old ? old : "";
        if (!FDir.empty()) ::setenv("LOCPATH", FDir.c_str(), 1);
        Collation c = factory(name);
        if (old)
            ::setenv("LOCPATH", saved.c_str(), 1);
        else
            ::unsetenv("LOCPATH");
        return c;
    }

    static inline std::string FDir;
};

TEST_F(SingleByteLocale, Latin1TablesFoldAccentedLetters) {
    const auto c = Make("de_DE.ISO-8859-1", TNameCollation::LocaleTables);
    if (!c) GTEST_SKIP() << "no ISO-8859-1 locale available";
    EXPECT_EQ(c->Kind(), TNameCollation::TKind::ByteTables);
    ASSERT_TRUE(c->Usable());
    EXPECT_FALSE(c->Turkic());
    ExpectCases(*c, {
                        {"\xE4rger", "\xC4RGER", 0},       // ärger / ÄRGER
                        {"a", "\xE4", -1}, {"\xC4", "b", -1},  // a < ä < b in German order
                        {"stra\xDF" "e", "STRASSE", 1},   // one byte folds to one byte: ß stays ß
                        {"i", "I", 0},
                        {"abc", "abcd", -1},
                    });
    ExpectTotalOrder(*c, RandomNames(60, 13, false));

    const auto chosen = Make("de_DE.ISO-8859-1", TNameCollation::ForLocale);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->Kind(), TNameCollation::TKind::ByteTables);
    EXPECT_EQ(chosen->Rank(), c->Rank());
}

TEST_F(SingleByteLocale, CodePageThroughUnicodeFolding) {
    const auto c = Make("de_DE.ISO-8859-1", TNameCollation::CodePageUnicode);
    if (!c) GTEST_SKIP() << "no ISO-8859-1 locale available";
    EXPECT_EQ(c->Kind(), TNameCollation::TKind::CodePage);
    ExpectCases(*c, {
                        {"\xE4rger", "\xC4RGER", 0},
                        {"stra\xDF" "e", "STRASSE", 1},  // ß folds to itself, as in the byte tables
                        {"\xFF", "\xFE", 1},             // ÿ (U+FF) after þ (U+FE)
                        {"a", "\xE4", -1},
                    });
    ExpectTotalOrder(*c, RandomNames(60, 17, false));
}

TEST_F(SingleByteLocale, TurkishLocaleUsesBuiltInTables) {
    const auto chosen = Make("tr_TR.ISO-8859-9", TNameCollation::ForLocale);
    if (!chosen) GTEST_SKIP() << "no ISO-8859-9 locale available";
    EXPECT_EQ(chosen->Kind(), TNameCollation::TKind::ByteTables);
    EXPECT_TRUE(chosen->Turkic());
    EXPECT_EQ(chosen->Rank(), TNameCollation::TurkishTables()->Rank());

    // The C library's own Turkish tables agree on the i pairs.
    const auto library = Make("tr_TR.ISO-8859-9", TNameCollation::LocaleTables);
    ASSERT_NE(library, nullptr);
    ASSERT_TRUE(library->Usable());
    ExpectCases(*library, {{"i", "\xDD", 0}, {"\xFD", "I", 0}});
    EXPECT_NE(library->Compare("i", "I"), 0);

    const auto unicode = Make("tr_TR.ISO-8859-9", TNameCollation::CodePageUnicode);
    ASSERT_NE(unicode, nullptr);
    EXPECT_TRUE(unicode->Turkic());
    ExpectCases(*unicode, {{"i", "\xDD", 0}, {"\xFD", "I", 0}, {"\xFE", "\xDE", 0}});
    EXPECT_NE(unicode->Compare("i", "I"), 0);
}

// ---- The process-wide collation ------------------------------------------------------

class ProcessCollation : public ::testing::Test {
protected:
    void SetUp() override {
        FSaved = SetNameCollation(TNameCollation::Unicode(false));
        const char* lcAll = std::getenv("LC_ALL");
        FHadLcAll = lcAll != nullptr;
        if (lcAll) FLcAll = lcAll;
    }
    void TearDown() override {
        if (FHadLcAll)
            ::setenv("LC_ALL", FLcAll.c_str(), 1);
        else
            ::unsetenv("LC_ALL");
        if (FSaved)
            SetNameCollation(FSaved);
        else
            InitNameComparison();
    }
    Collation FSaved;
    bool FHadLcAll = false;
    std::string FLcAll;
};

TEST_F(ProcessCollation, CompareNamesFollowsTheInstalledCollation) {
    EXPECT_EQ(CompareNames("i", "I"), 0);
    EXPECT_EQ(CompareNameViews("i", "I"), 0);
    SetNameCollation(TNameCollation::Unicode(true));
    EXPECT_TRUE(CurrentNameCollation().Turkic());
    EXPECT_NE(CompareNames("i", "I"), 0);
    EXPECT_EQ(CompareNames("\xC4\xB1", "I"), 0);
    SetNameCollation(TNameCollation::TurkishTables());
    EXPECT_EQ(CompareNames("i", "\xDD"), 0);
    EXPECT_EQ(SetNameCollation(nullptr), nullptr);  // ignored
    EXPECT_EQ(CompareNames("i", "\xDD"), 0);
}

TEST_F(ProcessCollation, InitReadsTheUserLocale) {
    // A Turkish locale that need not be installed: the name alone selects
    // Turkic folding.
    ::setenv("LC_ALL", "tr_TR.UTF-8", 1);
    InitNameComparison();
    EXPECT_EQ(CurrentNameCollation().Kind(), TNameCollation::TKind::Unicode);
    EXPECT_TRUE(CurrentNameCollation().Turkic());
    EXPECT_NE(CompareNames("i", "I"), 0);
    EXPECT_EQ(CompareNames("\xC4\xB1", "I"), 0);

    ::setenv("LC_ALL", "C.UTF-8", 1);
    InitNameComparison();
    EXPECT_FALSE(CurrentNameCollation().Turkic());
    EXPECT_EQ(CompareNames("i", "I"), 0);
}

}  // namespace
}  // namespace qd
