#include "platform/files.h"

#include <gtest/gtest.h>

TEST(Dateien, OrdnerUndNameEinesPfads) {
    struct Fall {
        const char* pfad;
        const char* ordner;
        const char* name;
    } faelle[] = {
        {"/a/b", "/a", "b"}, {"/a/b/c.txt", "/a/b", "c.txt"},
        {"/b", "/", "b"},    {"/", "/", ""},
        {"a/b", "a", "b"},   {"b", ".", "b"}, // a bare name lies in the current working folder
        {"/a/", "/a", ""},   {"", ".", ""},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.pfad);
        EXPECT_EQ(Dateien::ordnerVon(f.pfad), f.ordner);
        EXPECT_EQ(Dateien::nameVon(f.pfad), f.name);
    }
}
