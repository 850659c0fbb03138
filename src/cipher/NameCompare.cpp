#include "cipher/NameCompare.h"

#include <langinfo.h>
#include <locale.h>
#include <strings.h>
#include <wchar.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace qd {

namespace {

// ---- Built-in tables of the Turkish single-byte code page ----------------------

// The letters in collation order. Each group holds a base letter's lower-case
// forms (the plain letter first, then those with diacritics) followed by its
// upper-case forms in the same order. The Turkish letters c-cedilla, g-breve,
// o- and u-diaeresis and s-cedilla follow their base letters as letters of
// their own; dotless i comes after H, and dotted capital I right after i.
constexpr uint8_t kTurkishLetterOrder[] = {
    'a',  0xE5, 0xE0, 0xE2, 0xE1, 0xE3, 0xE6, 'A',  0xC5, 0xC0, 0xC2, 0xC1, 0xC3, 0xC6,  // a
    0xE4, 0xC4,                                                                      // a-umlaut
    'b',  'B',  'c',  'C',  0xE7, 0xC7, 'd',  'D',                                   // b c c-cedilla d
    'e',  0xE8, 0xE9, 0xEA, 0xEB, 'E',  0xC8, 0xC9, 0xCA, 0xCB,                      // e
    'f',  0x83, 'F',  'g',  'G',  0xF0, 0xD0, 'h',  'H',                             // f g g-breve h
    0xFD, 'I',  'i',  0xDD,                                                          // dotless i, i
    0xEC, 0xED, 0xEE, 0xEF, 0xCC, 0xCD, 0xCE, 0xCF,                                  // i with accents
    'j',  'J',  'k',  'K',  'l',  'L',  'm',  'M',  'n',  0xF1, 'N',  0xD1,          // j .. n
    'o',  0xF2, 0xF3, 0xF4, 0xF5, 0xF8, 0x9C, 'O',  0xD2, 0xD3, 0xD4, 0xD5, 0xD8, 0x8C,  // o
    0xF6, 0xD6, 'p',  'P',  'q',  'Q',  'r',  'R',                                   // o-umlaut p q r
    's',  0x9A, 0xDF, 'S',  0x8A, 0xFE, 0xDE, 't',  'T',                             // s s-cedilla t
    'u',  0xF9, 0xFA, 0xFB, 'U',  0xD9, 0xDA, 0xDB, 0xFC, 0xDC,                      // u u-umlaut
    'v',  'V',  'w',  'W',  'x',  'X',  'y',  0xFF, 'Y',  0x9F, 'z',  'Z',           // v .. z
};

// Byte 0 first (it ends a name), then every other character that is neither
// a letter nor a digit in code order, then the digits, then the letters.
constexpr std::array<uint8_t, 256> BuildTurkishRank() {
    std::array<bool, 256> letter{};
    for (uint8_t c : kTurkishLetterOrder) letter[c] = true;
    std::array<uint8_t, 256> rank{};
    int next = 1;
    for (int c = 1; c < 256; ++c)
        if (!letter[size_t(c)] && !(c >= '0' && c <= '9')) rank[size_t(c)] = uint8_t(next++);
    for (int c = '0'; c <= '9'; ++c) rank[size_t(c)] = uint8_t(next++);
    for (uint8_t c : kTurkishLetterOrder) rank[c] = uint8_t(next++);
    return rank;
}

// Upper-case mapping of the Turkish code page: i -> dotted capital I (0xDD),
// dotless i (0xFD) -> I.
constexpr std::array<uint8_t, 256> BuildTurkishUpper() {
    std::array<uint8_t, 256> upper{};
    for (int c = 0; c < 256; ++c) upper[size_t(c)] = uint8_t(c);
    for (int c = 'a'; c <= 'z'; ++c) upper[size_t(c)] = uint8_t(c - 32);
    upper['i'] = 0xDD;
    for (int c = 0xE0; c <= 0xFE; ++c)
        if (c != 0xF7) upper[size_t(c)] = uint8_t(c - 0x20);  // 0xF7 is the division sign
    upper[0xFD] = 'I';
    upper[0x9A] = 0x8A;  // s-caron
    upper[0x9C] = 0x8C;  // oe
    upper[0xFF] = 0x9F;  // y-diaeresis
    return upper;
}

constexpr bool IsPermutation(const std::array<uint8_t, 256>& table) {
    std::array<bool, 256> seen{};
    for (uint8_t v : table) {
        if (seen[v]) return false;
        seen[v] = true;
    }
    return true;
}

constexpr std::array<uint8_t, 256> kTurkishRank = BuildTurkishRank();
constexpr std::array<uint8_t, 256> kTurkishUpper = BuildTurkishUpper();
static_assert(IsPermutation(kTurkishRank), "every byte needs a rank of its own");
static_assert(kTurkishRank[0] == 0);
static_assert(kTurkishRank['h'] < kTurkishRank[0xFD] && kTurkishRank[0xFD] < kTurkishRank['i']);
static_assert(kTurkishRank['i'] + 1 == kTurkishRank[0xDD]);

// ---- Unicode folding ------------------------------------------------------------

// Options for ICU's case folding. Names fold character by character (simple
// folding): one character never equals two, as in the single-byte tables, so
// "stra\u00DFe" and "STRASSE" stay two names, as do "\uFB01le" and "FILE".
uint32_t FoldOptions(bool turkic) { return turkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT; }

// Case folding of the ASCII characters as Unicode folding does it; the
// Turkic folding maps I to dotless i (U+0131). Index 0 (end of a name) stays 0.
struct TAsciiFold {
    uint16_t Code[2][128];
    constexpr TAsciiFold() : Code{} {
        for (int t = 0; t < 2; ++t)
            for (int c = 0; c < 128; ++c) Code[t][c] = uint16_t(c >= 'A' && c <= 'Z' ? c + 32 : c);
        Code[1]['I'] = 0x131;
    }
};
constexpr TAsciiFold kAsciiFold;

// UTF-16 text of up to a few hundred units on the stack, more on the heap.
class TUnits {
public:
    explicit TUnits(size_t capacity) {
        if (capacity > FLocal.size()) {
            FHeap.resize(capacity);
            FData = FHeap.data();
        }
    }
    UChar* Data() { return FData; }

private:
    std::array<UChar, 520> FLocal;
    std::vector<UChar> FHeap;
    UChar* FData = FLocal.data();
};

// Length of a name that ends at its first zero byte or at the end of the view.
size_t NameLength(const unsigned char* s, size_t len) {
    const void* zero = std::memchr(s, 0, len);
    return zero ? size_t(static_cast<const unsigned char*>(zero) - s) : len;
}

// UTF-8 to UTF-16. A byte that does not start a well-formed sequence becomes
// the lone trail surrogate U+DC80 + (byte - 0x80) and decoding resumes at the
// next byte. Well-formed text never produces a lone surrogate, and every lone
// surrogate stands for exactly one byte, so distinct byte strings give
// distinct UTF-16 strings. out needs room for len units.
int32_t DecodeUtf8(const unsigned char* s, size_t len, UChar* out) {
    int32_t n = 0;
    const int32_t length = int32_t(std::min<size_t>(len, INT32_MAX));
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            c = 0xDC00 + s[start];
            i = start + 1;
        }
        U16_APPEND_UNSAFE(out, n, c);
    }
    return n;
}

// Compares the simple case foldings of two UTF-16 strings in code point
// order (which keeps the order of UTF-8 byte strings for valid text). A lone
// surrogate (a byte that was not UTF-8, see DecodeUtf8) folds to itself.
int CaseCompare(const UChar* a, int32_t na, const UChar* b, int32_t nb, bool turkic) {
    const uint32_t options = FoldOptions(turkic);
    int32_t i = 0;
    int32_t j = 0;
    while (i < na && j < nb) {
        UChar32 ca;
        UChar32 cb;
        U16_NEXT(a, i, na, ca);
        U16_NEXT(b, j, nb, cb);
        ca = u_foldCase(ca, options);
        cb = u_foldCase(cb, options);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (i < na) return 1;
    if (j < nb) return -1;
    return 0;
}

// ---- Locales of the C library ---------------------------------------------------

class TLocaleHandle {
public:
    explicit TLocaleHandle(const std::string& name)
        : FHandle(newlocale(LC_ALL_MASK, name.c_str(), locale_t(nullptr))) {}
    ~TLocaleHandle() {
        if (FHandle) freelocale(FHandle);
    }
    TLocaleHandle(const TLocaleHandle&) = delete;
    TLocaleHandle& operator=(const TLocaleHandle&) = delete;
    explicit operator bool() const { return FHandle != locale_t(nullptr); }
    locale_t Get() const { return FHandle; }

private:
    locale_t FHandle;
};

// Runs the multibyte functions of the C library in a locale on this thread.
class TUseLocale {
public:
    explicit TUseLocale(locale_t locale) : FOld(uselocale(locale)) {}
    ~TUseLocale() { uselocale(FOld); }
    TUseLocale(const TUseLocale&) = delete;
    TUseLocale& operator=(const TUseLocale&) = delete;

private:
    locale_t FOld;
};

bool IsSingleByte(locale_t locale) {
    TUseLocale use(locale);
    return MB_CUR_MAX == 1;
}

// The 7-bit code set of the C and POSIX locales. Names on this platform are
// UTF-8, so such a locale compares them the Unicode way.
bool IsAsciiCodeSet(locale_t locale) {
    const char* codeSet = nl_langinfo_l(CODESET, locale);
    if (!codeSet) return false;
    for (const char* ascii : {"ANSI_X3.4-1968", "ASCII", "US-ASCII"})
        if (strcasecmp(codeSet, ascii) == 0) return true;
    return false;
}

// The locale name that decides the collation: LC_ALL, LC_COLLATE, LANG.
std::string EnvironmentLocaleName() {
    for (const char* variable : {"LC_ALL", "LC_COLLATE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value) return value;
    }
    return "C";
}

std::string EffectiveName(const std::string& localeName) {
    return localeName.empty() ? EnvironmentLocaleName() : localeName;
}

// ---- The process-wide collation ----------------------------------------------------

struct TGlobalCollation {
    std::mutex Lock;
    std::shared_ptr<const TNameCollation> Current;
    // Every collation ever installed: readers may still hold a raw pointer.
    std::vector<std::shared_ptr<const TNameCollation>> Installed;
};

// Never destroyed, so comparisons during shutdown stay safe.
TGlobalCollation& Global() {
    static TGlobalCollation* global = new TGlobalCollation;
    return *global;
}

std::atomic<const TNameCollation*> gCurrent{nullptr};

const TNameCollation& Current() {
    const TNameCollation* c = gCurrent.load(std::memory_order_acquire);
    if (c) return *c;
    static std::once_flag once;
    std::call_once(once, [] {
        if (!gCurrent.load(std::memory_order_acquire)) InitNameComparison();
    });
    return *gCurrent.load(std::memory_order_acquire);
}

}  // namespace

// ---- TNameCollation ------------------------------------------------------------------

std::shared_ptr<const TNameCollation> TNameCollation::Unicode(bool turkic) {
    return std::shared_ptr<const TNameCollation>(new TNameCollation(TKind::Unicode, turkic));
}

std::shared_ptr<const TNameCollation> TNameCollation::TurkishTables() {
    auto c = std::shared_ptr<TNameCollation>(new TNameCollation(TKind::ByteTables, true));
    c->SetTables(kTurkishRank, kTurkishUpper);
    return c;
}

std::shared_ptr<const TNameCollation> TNameCollation::LocaleTables(const std::string& localeName) {
    return FromLocaleTables(localeName, false);
}

std::shared_ptr<const TNameCollation> TNameCollation::CodePageUnicode(const std::string& localeName) {
    return FromLocaleTables(localeName, true);
}

std::shared_ptr<const TNameCollation> TNameCollation::FromLocaleTables(const std::string& localeName,
                                                                       bool codePageOnly) {
    TLocaleHandle locale(localeName);
    if (!locale || !IsSingleByte(locale.Get())) return nullptr;
    const bool turkic = IsTurkicLocaleName(EffectiveName(localeName));
    auto c = std::shared_ptr<TNameCollation>(new TNameCollation(TKind::ByteTables, turkic));

    // Character order: the locale's comparison of one-character strings, the
    // byte 0 standing for the empty string. Characters it orders equal share
    // a rank (and make the tables unusable).
    std::array<uint8_t, 256> order;
    for (int b = 0; b < 256; ++b) order[size_t(b)] = uint8_t(b);
    auto less = [&locale](uint8_t p, uint8_t q) {
        const char ps[2] = {char(p), 0};
        const char qs[2] = {char(q), 0};
        return strcoll_l(ps, qs, locale.Get()) < 0;
    };
    std::stable_sort(order.begin(), order.end(), less);
    std::array<uint8_t, 256> rank{};
    for (size_t k = 0; k < 256; ++k) {
        const bool tied = k > 0 && !less(order[k - 1], order[k]);
        rank[order[k]] = tied ? rank[order[k - 1]] : uint8_t(k);
    }
    std::array<uint8_t, 256> upper{};
    for (int b = 0; b < 256; ++b) upper[size_t(b)] = uint8_t(toupper_l(b, locale.Get()) & 0xFF);
    c->SetTables(rank, upper);
    if (c->FUsable && !codePageOnly) return c;

    // Each byte's Unicode character in this code page. A byte without one, or
    // whose character another byte already has, is kept apart as the lone
    // surrogate U+DC00 + byte so that distinct names stay distinct.
    c->FKind = TKind::CodePage;
    std::vector<uint32_t> used;
    TUseLocale use(locale.Get());
    for (int b = 1; b < 256; ++b) {
        const wint_t w = btowc(b);
        uint32_t cp = (w == WEOF) ? 0 : uint32_t(w);
        const bool valid = cp != 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!valid || std::find(used.begin(), used.end(), cp) != used.end()) cp = 0xDC00u + uint32_t(b);
        used.push_back(cp);
        c->FCodePoints[size_t(b)] = cp;
    }
    return c;
}

std::shared_ptr<const TNameCollation> TNameCollation::ForLocale(const std::string& localeName) {
    TLocaleHandle locale(localeName);
    if (!locale) return nullptr;
    const bool turkic = IsTurkicLocaleName(EffectiveName(localeName));
    if (!IsSingleByte(locale.Get()) || IsAsciiCodeSet(locale.Get())) return Unicode(turkic);
    if (turkic) return TurkishTables();
    return LocaleTables(localeName);
}

bool TNameCollation::IsTurkicLocaleName(const std::string& localeName) {
    if (localeName.size() < 2) return false;
    const char l0 = char(std::tolower(static_cast<unsigned char>(localeName[0])));
    const char l1 = char(std::tolower(static_cast<unsigned char>(localeName[1])));
    const bool language = (l0 == 't' && l1 == 'r') || (l0 == 'a' && l1 == 'z');
    if (!language) return false;
    return localeName.size() == 2 || std::strchr("_.@-", localeName[2]) != nullptr;
}

void TNameCollation::SetTables(const std::array<uint8_t, 256>& rank, const std::array<uint8_t, 256>& upper) {
    FRank = rank;
    FUsable = IsPermutation(rank) && rank[0] == 0;
    FInverse = {};
    FFold = {};
    for (int c = 0; c < 256; ++c) FInverse[rank[size_t(c)]] = uint8_t(c);
    if (FUsable)
        for (int c = 0; c < 256; ++c) FFold[rank[size_t(c)]] = rank[upper[size_t(c)]];
}

int TNameCollation::Compare(std::string_view a, std::string_view b) const {
    const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
    const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
    switch (FKind) {
        case TKind::Unicode: return CompareUnicode(pa, a.size(), pb, b.size());
        case TKind::ByteTables: return CompareTables(pa, a.size(), pb, b.size());
        case TKind::CodePage: return CompareCodePage(pa, a.size(), pb, b.size());
    }
    return 0;
}

int TNameCollation::CompareUnicode(const unsigned char* a, size_t la, const unsigned char* b,
                                   size_t lb) const {
    // ASCII bytes never belong to a multi-byte sequence, so a position right
    // after an ASCII byte both names share is a character boundary in both,
    // and what precedes it folds identically. Two ASCII bytes at the first
    // difference decide by their folded codes alone (each folds to a single
    // code); anything else goes to the full folding from the last shared
    // boundary on.
    const uint16_t* fold = kAsciiFold.Code[FTurkic ? 1 : 0];
    size_t boundary = 0;
    for (size_t i = 0;; ++i) {
        const unsigned ca = i < la ? a[i] : 0;
        const unsigned cb = i < lb ? b[i] : 0;
        if (ca == cb) {
            if (ca == 0) return 0;
            if (ca < 0x80) boundary = i + 1;
            continue;
        }
        if ((ca | cb) >= 0x80) break;
        const unsigned fa = fold[ca];
        const unsigned fb = fold[cb];
        if (fa != fb) return fa < fb ? -1 : 1;
        boundary = i + 1;
    }
    a += boundary;
    b += boundary;
    la = NameLength(a, la > boundary ? la - boundary : 0);
    lb = NameLength(b, lb > boundary ? lb - boundary : 0);
    TUnits ua(la);
    TUnits ub(lb);
    const int32_t na = DecodeUtf8(a, la, ua.Data());
    const int32_t nb = DecodeUtf8(b, lb, ub.Data());
    return CaseCompare(ua.Data(), na, ub.Data(), nb, FTurkic);
}

int TNameCollation::CompareTables(const unsigned char* a, size_t la, const unsigned char* b,
                                  size_t lb) const {
    // Walk both names including their terminating zero: equal ranks go on
    // (the zero ends the walk), different ranks compare by their folded ranks.
    for (size_t i = 0;; ++i) {
        const unsigned ra = FRank[i < la ? a[i] : 0];
        const unsigned rb = FRank[i < lb ? b[i] : 0];
        if (ra == rb) {
            if (ra == 0) return 0;
            continue;
        }
        const int fa = FFold[ra];
        const int fb = FFold[rb];
        if (fa != fb) return fa - fb;
        if (fa == 0) return 0;
    }
}

int TNameCollation::CompareCodePage(const unsigned char* a, size_t la, const unsigned char* b,
                                    size_t lb) const {
    la = NameLength(a, la);
    lb = NameLength(b, lb);
    TUnits ua(2 * la);
    TUnits ub(2 * lb);
    int32_t na = 0;
    int32_t nb = 0;
    for (size_t i = 0; i < la; ++i) U16_APPEND_UNSAFE(ua.Data(), na, UChar32(FCodePoints[a[i]]));
    for (size_t i = 0; i < lb; ++i) U16_APPEND_UNSAFE(ub.Data(), nb, UChar32(FCodePoints[b[i]]));
    return CaseCompare(ua.Data(), na, ub.Data(), nb, FTurkic);
}

// ---- Process-wide comparison ---------------------------------------------------------

int CompareNames(const std::string& a, const std::string& b) {
    return Current().Compare(a, b);
}

int CompareNameViews(std::string_view a, std::string_view b) {
    return Current().Compare(a, b);
}

void InitNameComparison() {
    auto collation = TNameCollation::ForLocale("");
    if (!collation) {
        const bool turkic = TNameCollation::IsTurkicLocaleName(EnvironmentLocaleName());
        collation = TNameCollation::Unicode(turkic);
    }
    SetNameCollation(std::move(collation));
}

std::shared_ptr<const TNameCollation> SetNameCollation(std::shared_ptr<const TNameCollation> collation) {
    if (!collation) return nullptr;
    TGlobalCollation& global = Global();
    std::lock_guard<std::mutex> guard(global.Lock);
    auto previous = global.Current;
    global.Installed.push_back(collation);
    global.Current = collation;
    gCurrent.store(collation.get(), std::memory_order_release);
    return previous;
}

const TNameCollation& CurrentNameCollation() {
    return Current();
}

}  // namespace qd
