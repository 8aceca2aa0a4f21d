/*
 * Checks message boxes, module string tables and the choice of language through the Win32 calls a
 * caller would use. A box test installs a handler, calls MessageBoxA and looks at the answer; a
 * string test registers a module, then reads it back by handle and id with LoadStringA. The
 * handler, the registered modules and the locale outlive the call that sets them, so tests take
 * the handler out again, put changed variables back and use separate module names where their
 * tables differ.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <cstring>
#include <string>

#include "quelmorn/platform.h"

using namespace qm::win32;  // the Win32 calls, as <windows.h> gives them

namespace {

using qm::platform::RegisterModule;
using qm::platform::SetMessageBoxHandler;
using qm::platform::SetUserLocale;

TEST(MessageBoxes, HandlerGetsTheBoxAndChoosesTheAnswer) {
    HWND owner = qm::platform::CreateMessageWindow();
    std::string seenText, seenCaption;
    HWND seenOwner = nullptr;
    // Starts away from MB_OK, so the check below proves that the handler wrote it.
    UINT seenType = 99;
    SetMessageBoxHandler([&](HWND o, const std::string& text, const std::string& caption, UINT type) {
        seenOwner = o;
        seenText = text;
        seenCaption = caption;
        seenType = type;
        return 7;
    });
    EXPECT_EQ(MessageBoxA(owner, "ERROR: Failed to get timeout", "エラーメッセージ", MB_OK), 7);
    EXPECT_EQ(seenOwner, owner);
    EXPECT_EQ(seenText, "ERROR: Failed to get timeout");
    EXPECT_EQ(seenCaption, "エラーメッセージ");
    EXPECT_EQ(seenType, MB_OK);
    // A std::string cannot be built from a null pointer, so null texts have to be turned into
    // empty ones on the way. seenText still holds the first message here, which shows that this
    // call overwrote it.
    EXPECT_EQ(MessageBoxA(nullptr, nullptr, nullptr, MB_OK), 7);
    EXPECT_EQ(seenText, "");
    // The handler refers to this test's locals and must be gone before they are.
    SetMessageBoxHandler({});
    DestroyWindow(owner);
}

TEST(MessageBoxes, DefaultIsOneLineOnStandardErrorAndOk) {
    SetMessageBoxHandler({});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int answer = MessageBoxA(nullptr, "text", "caption", MB_OK);
    // Both captures end before the first check, since a failure report printed in between would
    // land in the captured text.
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer, IDOK);
    EXPECT_EQ(err, "caption: text\n");
    EXPECT_EQ(out, "");
}

TEST(MessageBoxes, ThrowingHandlerDoesNotEscape) {
    // The return type must be spelled out: a lambda that only throws would return void and not fit
    // a handler that answers with an int. The thrown int is no std::exception, so catching that
    // class alone would not hold it back.
    SetMessageBoxHandler([](HWND, const std::string&, const std::string&, UINT) -> int { throw 1; });
    EXPECT_EQ(MessageBoxA(nullptr, "t", "c", MB_OK), 0);
    SetMessageBoxHandler({});
}

// A new fixture object is made for each test, so the table is registered afresh before each one
// and module_ is valid from the start.
class StringTables : public ::testing::Test {
protected:
    // Id 1 is 12 one-byte characters and id 5 has characters of three bytes in UTF-8. Gaps such as
    // id 2 serve as missing strings.
    HMODULE module_ = RegisterModule("qm-test.dll", {{1, "%-12345X@PJL"},
                                                     {5, "デコードに失敗しました。"},
                                                     {9, ""}});
};

// The match is stricter than on Windows, which ignores case and adds a missing .dll. A null name
// gives null here, not the running program.
TEST_F(StringTables, ModulesAreFoundByTheirExactName) {
    ASSERT_NE(module_, nullptr);
    EXPECT_EQ(GetModuleHandleA("qm-test.dll"), module_);
    EXPECT_EQ(GetModuleHandleA("QM-TEST.DLL"), nullptr);
    EXPECT_EQ(GetModuleHandleA("qm-test"), nullptr);
    EXPECT_EQ(GetModuleHandleA(nullptr), nullptr);
}

TEST_F(StringTables, RegisteringAgainReplacesTheStringsAndKeepsTheHandle) {
    EXPECT_EQ(RegisterModule("qm-test.dll", {{1, "changed"}}), module_);
    char buffer[32];
    EXPECT_EQ(LoadStringA(module_, 1, buffer, sizeof buffer), 7);
    EXPECT_STREQ(buffer, "changed");
    // Id 5 was in the old table only, so 0 shows that the tables are swapped whole and not merged.
    EXPECT_EQ(LoadStringA(module_, 5, buffer, sizeof buffer), 0);
    RegisterModule("qm-test.dll", {{1, "%-12345X@PJL"}, {5, "デコードに失敗しました。"}, {9, ""}});
}

// The second table holds Japanese texts laid over the neutral ones id by id: id 5 is in both and
// depends on the locale, id 1 has no Japanese entry and falls back. "jv_ID" guards against
// matching on the first letter alone.
TEST(StringTableLanguages, JapaneseUsersGetTheJapaneseTextsOthersTheNeutralOnes) {
    const HMODULE module = RegisterModule("qm-lang.dll", {{1, "%-123S"}, {5, "Decoding failed."}},
                                          {{5, "デコードに失敗しました。"}});
    struct Case {
        const char* locale;
        const char* text;
    };
    const Case cases[] = {{"ja_JP.UTF-8", "デコードに失敗しました。"}, {"ja", "デコードに失敗しました。"},
                          {"en_US.UTF-8", "Decoding failed."},          {"C", "Decoding failed."},
                          {"de_DE.UTF-8", "Decoding failed."},          {"jv_ID", "Decoding failed."}};
    char buffer[64];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        // The module is registered once before the loop, so the language has to be chosen at each
        // load and not at registration.
        SetUserLocale(c.locale);
        LoadStringA(module, 5, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, c.text);
        LoadStringA(module, 1, buffer, sizeof buffer);  // a mark, the same for all
        EXPECT_STREQ(buffer, "%-123S");
    }
    SetUserLocale("");
}

// A null entry means the variable is unset. In the second row LC_ALL is "C" and wins over two
// variables that ask for Japanese, so the neutral text is expected.
TEST(StringTableLanguages, TheLocaleComesFromLcAllThenLcMessagesThenLang) {
    const HMODULE module = RegisterModule("qm-lang2.dll", {{5, "en"}}, {{5, "ja"}});
    struct Case {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* text;
    };
    const Case cases[] = {{"ja_JP.UTF-8", "en_US", "en_US", "ja"}, {"C", "ja_JP", "ja_JP", "en"},
                          {nullptr, "ja_JP", "en_US", "ja"},       {"", "", "ja_JP.eucJP", "ja"},
                          {nullptr, nullptr, nullptr, "en"},       {nullptr, nullptr, "en_GB", "en"}};
    const char* saved[3];
    const char* names[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::string keep[3];
    for (int i = 0; i < 3; ++i) {
        saved[i] = std::getenv(names[i]);
        // The pointer from getenv may go stale once the environment changes, so the text is
        // copied. Afterwards saved[i] is only compared with null.
        if (saved[i] != nullptr) keep[i] = saved[i];
    }
    char buffer[8];
    for (const Case& c : cases) {
        const char* values[3] = {c.lcAll, c.lcMessages, c.lang};
        for (int i = 0; i < 3; ++i) {
            if (values[i] == nullptr) unsetenv(names[i]);
            else setenv(names[i], values[i], 1);
        }
        LoadStringA(module, 5, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, c.text) << (c.lcAll ? c.lcAll : "-") << " " << (c.lcMessages ? c.lcMessages : "-") << " "
                                     << (c.lang ? c.lang : "-");
    }
    // The checks above are EXPECT and not ASSERT, so a failed case still gets here and later tests
    // see the old environment.
    for (int i = 0; i < 3; ++i) {
        if (saved[i] == nullptr) unsetenv(names[i]);
        else setenv(names[i], keep[i].c_str(), 1);
    }
}

// bufferMax is what LoadStringA is told, not the real size of the buffer, and expected gives both
// the text and the returned length.
struct LoadCase {
    UINT id;
    int bufferMax;
    const char* expected;
};

// GoogleTest finds this by argument type, so it has to stay in the namespace of LoadCase.
void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << "id " << c.id << ", bufferMax " << c.bufferMax;
}

class LoadStringCases : public StringTables, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadStringCases, CopiesCutsAndTerminates) {
    const LoadCase& c = GetParam();
    char buffer[64];
    // The fill makes each byte written visible. For id 5 with bufferMax 7, six bytes remain beside
    // the terminator, so two characters fit, 6 is returned, and buffer[7] to buffer[63] must still
    // be '#'.
    std::memset(buffer, '#', sizeof buffer);
    const int n = LoadStringA(module_, c.id, buffer, c.bufferMax);
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.expected)));
    // With no room for a terminator the buffer is no C string, and comparing it as one would read
    // past its end.
    if (c.bufferMax > 0) {
        EXPECT_STREQ(buffer, c.expected);
    }
    // For zero or less the whole buffer must be untouched. Casting -4 directly would give a huge
    // start index and skip the check.
    for (std::size_t i = c.bufferMax > 0 ? static_cast<std::size_t>(c.bufferMax) : 0; i < sizeof buffer; ++i) {
        ASSERT_EQ(buffer[i], '#') << "written past bufferMax at " << i;
    }
}

// 13 is the exact fit for 12 characters and the terminator, 5 leaves room for four, and 1 for the
// terminator alone.
INSTANTIATE_TEST_SUITE_P(
    StringTables, LoadStringCases,
    ::testing::Values(LoadCase{1, 64, "%-12345X@PJL"}, LoadCase{1, 13, "%-12345X@PJL"},
                      LoadCase{1, 5, "%-12"}, LoadCase{1, 1, ""}, LoadCase{1, 0, ""},
                      LoadCase{1, -4, ""},
                      // 3 bytes per character: a cut never splits one
                      LoadCase{5, 64, "デコードに失敗しました。"}, LoadCase{5, 7, "デコ"},
                      LoadCase{5, 6, "デ"}, LoadCase{5, 3, ""}, LoadCase{9, 64, ""},
                      LoadCase{2, 64, ""}));

TEST_F(StringTables, UnknownModuleGivesNothing) {
    // The old text shows that a failed load empties the buffer instead of leaving it as it was.
    char buffer[16] = "stale";
    EXPECT_EQ(LoadStringA(nullptr, 1, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
    // An event is a live handle of another kind, so being a known handle is not enough for a
    // lookup.
    HANDLE event = CreateEventA(nullptr, 1, 0, nullptr);
    EXPECT_EQ(LoadStringA(event, 1, buffer, sizeof buffer), 0);
    CloseHandle(event);
    EXPECT_EQ(LoadStringA(module_, 1, nullptr, 16), 0);
}

}  // namespace
