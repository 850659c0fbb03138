#pragma once
// Case-insensitive ordering of item names in the user's locale.
//
// Names are stored as the bytes they are (UTF-8 on this platform, at most 259
// bytes) and end at their first zero byte. The directory keeps its name index
// sorted with this comparison and binary-searches it, so every collation here
// is a consistent total order (a total preorder in which "compares equal"
// means "is the same item name").
//
// Three ways of comparing exist:
//  - Unicode: the names are decoded as UTF-8 and compared by simple
//    (character to character) Unicode case folding in code point order, so
//    one character never equals two ("\u00DF" is not "ss"); the Turkic
//    variant folds I to dotless i and dotted I to i. Bytes that do not form valid UTF-8 are kept apart, each as
//    its own code (U+DC80 + byte - 0x80), so undecodable names stay distinct
//    and ordered. Two pure-ASCII names never leave a fast byte loop that gives
//    the same result as the folding would.
//  - Byte tables: for a single-byte code page the locale's character order
//    and upper-case mapping are reduced once to three 256-byte tables (rank,
//    inverse, fold) and names are compared byte by byte through them. A
//    Turkish single-byte locale uses built-in tables for the Turkish code page.
//  - Code page through Unicode: a single-byte locale whose order cannot be
//    reduced to tables (two characters ranked equal) maps each byte to its
//    Unicode character and compares like the Unicode way.
//
// The process uses one collation, chosen from the user's locale (LC_ALL,
// then LC_COLLATE, then LANG) on the first comparison or by
// InitNameComparison(). Collation objects are immutable; any thread may
// compare at any time.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qd {

class TNameCollation {
public:
    enum class TKind {
        Unicode,     // UTF-8 names, Unicode case folding
        ByteTables,  // rank / inverse / fold tables of a single-byte code page
        CodePage,    // single-byte code page mapped to Unicode, then folded
    };

    // UTF-8 names with Unicode case folding; turkic selects the Turkish and
    // Azerbaijani handling of i, I, dotted I and dotless i.
    static std::shared_ptr<const TNameCollation> Unicode(bool turkic);
    // The built-in tables of the Turkish single-byte code page (ISO-8859-9 /
    // Windows-1254 letters): lower-case before upper-case, letters with
    // diacritics right after their base letter, dotless i after H and dotted
    // capital I right after i, with the pairs i / 0xDD and 0xFD / I.
    static std::shared_ptr<const TNameCollation> TurkishTables();
    // Byte tables built from the C library's collation (strcoll on one-byte
    // strings) and upper-case mapping of the named single-byte locale. When
    // the locale ranks two characters equal the tables are not usable and the
    // result compares through the code page's Unicode mapping instead (kind
    // CodePage). Null when the locale is not installed or not single-byte.
    static std::shared_ptr<const TNameCollation> LocaleTables(const std::string& localeName);
    // The named single-byte locale's code page mapped to Unicode and compared
    // with Unicode case folding (Turkic for a Turkish locale). Null when the
    // locale is not installed or not single-byte.
    static std::shared_ptr<const TNameCollation> CodePageUnicode(const std::string& localeName);
    // The collation the process uses for that locale: a genuine single-byte
    // code page gets byte tables (the Turkish ones for a Turkish locale);
    // UTF-8, other multi-byte code sets and the plain ASCII C / POSIX locale
    // get Unicode folding. An empty name means the user's locale from the
    // environment. Null when the locale is not installed.
    static std::shared_ptr<const TNameCollation> ForLocale(const std::string& localeName);

    // Negative, zero or positive as a sorts before, with or after b. A name
    // ends at its first zero byte or at the end of the view.
    int Compare(std::string_view a, std::string_view b) const;

    TKind Kind() const { return FKind; }
    bool Turkic() const { return FTurkic; }
    // Byte tables only: rank is a permutation of 0..255 (always true for a
    // collation of kind ByteTables).
    bool Usable() const { return FUsable; }
    // Position of each byte in the character order.
    const std::array<uint8_t, 256>& Rank() const { return FRank; }
    // The byte at each rank.
    const std::array<uint8_t, 256>& Inverse() const { return FInverse; }
    // For each rank, the rank of the upper-case form of the byte at that rank.
    const std::array<uint8_t, 256>& Fold() const { return FFold; }

    // Whether a locale name ("tr_TR.UTF-8", "az_AZ", "tr") names a language
    // whose case mapping treats i and dotless i specially.
    static bool IsTurkicLocaleName(const std::string& localeName);

private:
    TNameCollation(TKind kind, bool turkic) : FKind(kind), FTurkic(turkic) {}
    static std::shared_ptr<const TNameCollation> FromLocaleTables(const std::string& localeName,
                                                                  bool codePageOnly);
    int CompareUnicode(const unsigned char* a, size_t la, const unsigned char* b, size_t lb) const;
    int CompareTables(const unsigned char* a, size_t la, const unsigned char* b, size_t lb) const;
    int CompareCodePage(const unsigned char* a, size_t la, const unsigned char* b, size_t lb) const;
    void SetTables(const std::array<uint8_t, 256>& rank, const std::array<uint8_t, 256>& upper);

    TKind FKind;
    bool FTurkic;
    bool FUsable = false;
    std::array<uint8_t, 256> FRank{};
    std::array<uint8_t, 256> FInverse{};
    std::array<uint8_t, 256> FFold{};
    std::array<uint32_t, 256> FCodePoints{};  // kind CodePage: Unicode character of each byte
};

// Compares two names with the process-wide collation (see above). Thread-safe.
int CompareNames(const std::string& a, const std::string& b);
// The same for names held in fixed buffers, e.g. a directory item's Name
// field viewed whole: the name ends at its first zero byte.
int CompareNameViews(std::string_view a, std::string_view b);

// Chooses the process-wide collation from the user's locale (environment
// variables LC_ALL, LC_COLLATE, LC_CTYPE and LANG). A locale that is not
// installed gives Unicode folding, Turkic when its name is Turkish. Called
// implicitly by the first comparison; calling it again re-reads the locale.
void InitNameComparison();

// Installs a collation for the whole process (start-up, tests); returns the
// previous one (null when none had been chosen yet). A null argument is
// ignored. Comparisons running on other threads finish with the collation
// they started with; every collation ever installed stays alive until exit.
std::shared_ptr<const TNameCollation> SetNameCollation(std::shared_ptr<const TNameCollation> collation);

// The collation in use (chosen from the locale if none was yet).
const TNameCollation& CurrentNameCollation();

}  // namespace qd
