// Writing, reading and listing the real files a test sets up and looks at.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

// Writes the bytes to the path, replacing what was there and creating the folders above it;
// the test fails (and the helper returns) when that does not work.
inline void schreibe(const std::string& pfad, const std::string& inhalt) {
    std::error_code fehler;
    std::filesystem::create_directories(std::filesystem::path(pfad).parent_path(), fehler);
    std::ofstream aus(pfad, std::ios::binary | std::ios::trunc);
    aus << inhalt;
    aus.close();
    if (!aus) FAIL() << "cannot write " << pfad;
}

// The bytes of the file; empty when it cannot be read.
inline std::string lies(const std::string& pfad) {
    std::ifstream ein(pfad, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(ein), {});
}

// The names in the folder, sorted; empty when it cannot be read.
inline std::vector<std::string> namenIn(const std::string& ordner) {
    std::vector<std::string> namen;
    std::error_code fehler;
    for (const auto& e : std::filesystem::directory_iterator(ordner, fehler))
        namen.push_back(e.path().filename().string());
    std::sort(namen.begin(), namen.end());
    return namen;
}

// The lines of a text without their line feeds; empty lines stay, a last line feed ends the
// last line.
inline std::vector<std::string> zeilenVon(const std::string& text) {
    std::vector<std::string> aus;
    std::size_t i = 0;
    while (i < text.size()) {
        auto j = text.find('\n', i);
        if (j == std::string::npos) j = text.size();
        aus.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return aus;
}
