// Where the log file goes when HOME says nothing.

#include <gtest/gtest.h>

#include <string>

#include "runtime/Log.h"
#include "support/TempHome.h"

namespace {

// logFolder takes HOME, the password-database home and the fallback root as arguments, so each
// case runs without touching the real environment.
TEST(Log, TheFolderIsHomeElseTheAccountsHomeElseTheTemporaryRoot) {
    fmrtest::TempFolder account;
    // A path inside an existing temporary folder that is never created, for an account whose home
    // does not exist.
    const std::string missing = account / "missing";
    struct Case {
        const char* what;
        const char* home;         // HOME; null when unset
        const char* accountHome;  // from the password database
        std::string folder;
    } cases[] = {
        {"HOME set", "/home/someone", account.c_str(), "/home/someone"},
        {"HOME unset", nullptr, account.c_str(), account.path()},
        {"HOME empty", "", account.c_str(), account.path()},
        {"an account without a home folder", nullptr, missing.c_str(), "/scratch"},
        {"an account whose home is the root", nullptr, "/", "/scratch"},
        {"no account entry", nullptr, nullptr, "/scratch"},
        {"an empty account home", nullptr, "", "/scratch"},
    };
    // A home of "/" is treated like a missing one, and the fallback root is used.
    for (const Case& c : cases)
        EXPECT_EQ(fmr::logFolder(c.home, c.accountHome, "/scratch"), c.folder) << c.what;
}

}  // namespace
