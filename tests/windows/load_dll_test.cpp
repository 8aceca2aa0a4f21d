// quelmorn.dll loaded as a data source loads it: by LoadLibraryA, its six
// entry points found by their plain names, its string table by its module
// name, and OpenPort answering 2 where there is no device.
#include <gtest/gtest.h>

#include <windows.h>


namespace {

using OpenPortFn = int (*)(HWND, HANDLE, HANDLE, int);
using ClosePortFn = void (*)();

class LoadDllTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The DLL beside this program, found as a data source finds it.
        module_ = LoadLibraryA("quelmorn.dll");
        ASSERT_NE(module_, nullptr) << "error " << GetLastError();
    }
    void TearDown() override {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    HMODULE module_ = nullptr;
};

TEST_F(LoadDllTest, TheSixEntryPointsHaveTheirPlainNames) {
    for (const char* name : {"OpenPort", "ClosePort", "Reset", "SetDSWnd", "SendCommand", "WaitForBmp"}) {
        EXPECT_NE(GetProcAddress(module_, name), nullptr) << name;
    }
    EXPECT_EQ(GetProcAddress(module_, "_OpenPort"), nullptr);
    EXPECT_EQ(GetProcAddress(module_, "OpenPort@16"), nullptr);
}

TEST_F(LoadDllTest, OpenPortWithoutADeviceReturns2AndCloseDoesNothing) {
    // Through the generic function pointer type, which GCC accepts as any other.
    auto openPort = reinterpret_cast<OpenPortFn>(reinterpret_cast<void (*)()>(GetProcAddress(module_, "OpenPort")));
    auto closePort = reinterpret_cast<ClosePortFn>(reinterpret_cast<void (*)()>(GetProcAddress(module_, "ClosePort")));
    ASSERT_NE(openPort, nullptr);
    ASSERT_NE(closePort, nullptr);
    HANDLE bmpEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE nextEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(openPort(nullptr, bmpEvent, nextEvent, 1), 2);
    closePort();
    closePort();
    CloseHandle(bmpEvent);
    CloseHandle(nextEvent);
}

TEST_F(LoadDllTest, TheStringTableIsFoundUnderTheModuleName) {
    HMODULE byName = GetModuleHandleA("quelmorn.dll");
    ASSERT_EQ(byName, module_);
    char text[64] = {};
    const struct {
        UINT id;
        const char* text;
    } marks[] = {{1, "%-12345X@PJL"}, {2, "%-12345X"}, {3, "%-123S"}, {4, "%-456S"}};
    for (const auto& mark : marks) {
        ASSERT_GT(LoadStringA(byName, mark.id, text, sizeof text), 0) << mark.id;
        EXPECT_STREQ(text, mark.text) << mark.id;
    }
    // The two messages exist in the user's language (whatever it is here).
    EXPECT_GT(LoadStringA(byName, 5, text, sizeof text), 0);
    EXPECT_GT(LoadStringA(byName, 7, text, sizeof text), 0);
    EXPECT_EQ(LoadStringA(byName, 6, text, sizeof text), 0);
}

}  // namespace

