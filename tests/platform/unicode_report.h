// The caseless comparison and the upper-casing over a broad sample of text,
// as one report: the tests compare the report made with the ICU data a
// program links with one made with ICU's whole data.
#pragma once

#include <string>
#include <vector>

#include "platform_unicode.h"

// UTF-8 of one code point (no check: surrogates give their 3-byte form).
inline std::string UnicodeUtf8(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | cp >> 6);
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | cp >> 12);
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | cp >> 18);
        s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// Words of many scripts, with combining marks, expansions, special casing,
// supplementary characters, unassigned ones and invalid UTF-8.
inline std::vector<std::string> UnicodeSampleWords() {
    return {
        "",
        "abc",
        "ABC",
        "a",
        "B",
        "_",
        "-",
        " ",
        "9",
        "10",
        "\xE2\x82\xAC",        // euro sign
        "\xC3\xA9t\xC3\xA9",   // été
        "e\xCC\x81t\xC3\xA9",  // e + combining acute
        "stra\xC3\x9F"
        "e",  // straße
        "STRASSE",
        "\xC3\x86",  // Æ
        "AF",
        "\xC5\x93uf",                            // œuf
        "\xC3\xB8",                              // ø
        "\xC3\xB1o",                             // ño
        "\xC4\xB1",                              // dotless i
        "i\xCC\x87",                             // i + combining dot above
        "\xC7\xB0",                              // ǰ: upper-cases to two units
        "\xCE\x90",                              // ΐ: three units
        "\xCF\x82\xCF\x83",                      // final and medial sigma
        "\xE1\xBE\x80",                          // ᾀ: Greek with ypogegrammeni
        "\xEF\xAC\x80",                          // ﬀ ligature
        "\xD6\x87",                              // Armenian ech-yiwn ligature
        "\xD0\xB0\xD0\xB1",                      // Cyrillic
        "\xD8\xA7\xD9\x84",                      // Arabic
        "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7",  // Devanagari conjunct
        "\xEA\xB0\x80",                          // Hangul syllable
        "\xE1\x84\x80\xE1\x85\xA1",              // the same as conjoining jamo
        "\xE4\xB8\x80",                          // Han
        "\xE3\x81\x82\xE3\x82\xA2",              // Hiragana, Katakana
        "\xEF\xBD\x81",                          // fullwidth a
        "\xF0\x90\x90\xA8",                      // Deseret small long i
        "\xF0\x9F\x98\x80",                      // emoji
        "\xCD\xB8",                              // unassigned
        "\xEF\xBF\xBD",                          // replacement character
        "\xF4\x8F\xBF\xBF",                      // the last code point
        "a\xFF",                                 // invalid UTF-8
        "\xC3",                                  // cut short
    };
}

// Each sample's upper-case form and length, the comparison of every pair,
// then every code point (surrogates aside):
// its upper-case form and its comparison with the one before.
inline std::string UnicodeReport() {
    std::string report;
    auto upper = [&report](const std::string &s) {
        char buf[64];
        int n = VLIBCUnicodeUtf8StrUpper(s.c_str(), buf, sizeof(buf));
        report += std::to_string(n);
        report += ':';
        report += n >= 0 ? buf : "";
        report += '\n';
    };
    const std::vector<std::string> words = UnicodeSampleWords();
    for (const std::string &w : words) {
        upper(w);
    }
    for (const std::string &w1 : words) {
        for (const std::string &w2 : words) {
            report += static_cast<char>('2' + VLIBCUnicodeUtf8StrCaseCmp(w1.c_str(), w2.c_str()));
        }
        report += '\n';
    }
    std::string before = "a";
    for (char32_t cp = 1; cp <= 0x10FFFF; cp++) {
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            continue;
        }
        std::string s = UnicodeUtf8(cp);
        upper(s);
        report += static_cast<char>('2' + VLIBCUnicodeUtf8StrCaseCmp(before.c_str(), s.c_str()));
        before = s;
    }
    return report;
}
