/*
 * Checks how EnumPrintersA turns the list from a replaceable printer source into PRINTER_INFO_2A
 * records. A test installs a source, a callback that returns an optional list, and then mostly
 * calls through the fixture's Enum, which fixes the flags and level 2. A call without a buffer
 * learns the size, and a second one fills a single block with the records and their strings. The
 * source is set outside the fixture object, so it has to be cleared after each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "quelmorn/platform.h"

using namespace qm::win32;  // the Win32 calls, as <windows.h> gives them

namespace {

using qm::platform::PrinterEntry;
using qm::platform::SetPrinterSource;

class Printers : public ::testing::Test {
protected:
    void TearDown() override { SetPrinterSource({}); }

    // The callback holds its own copy of the list, so it stays valid after this returns. It always
    // gives a filled optional, which means success even for an empty list.
    void UsePrinters(std::vector<PrinterEntry> printers) {
        SetPrinterSource([printers] { return std::optional(printers); });
    }

    BOOL Enum(BYTE* buffer, DWORD size, DWORD* needed, DWORD* returned) {
        return EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, buffer, size, needed, returned);
    }
};

TEST_F(Printers, NoSourceMeansNoPrinters) {
    DWORD needed = 99, returned = 99;
    EXPECT_TRUE(Enum(nullptr, 0, &needed, &returned));
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(returned, 0u);
}

TEST_F(Printers, SizeFirstThenTheRecordsWithStringsInTheBuffer) {
    UsePrinters({{"Office", "LPT1:", PRINTER_STATUS_PAUSED | PRINTER_STATUS_ERROR, 3},
                 {"Scanner", "USB001", 0, 0}});
    DWORD needed = 0, returned = 0;
    EXPECT_FALSE(Enum(nullptr, 0, &needed, &returned));
    EXPECT_EQ(returned, 2u);
    // Each + 1 is a closing zero: 7 + 6 + 8 + 7 = 28 bytes. This is only a lower bound, as the
    // empty driver names need room too.
    const std::size_t strings = (6 + 1) + (5 + 1) + (7 + 1) + (6 + 1);
    EXPECT_GE(needed, 2 * sizeof(PRINTER_INFO_2A) + strings);

    // Made of records rather than bytes so that the buffer is aligned for them; the + 1 makes up
    // for the division rounding down.
    std::vector<PRINTER_INFO_2A> storage(needed / sizeof(PRINTER_INFO_2A) + 1);
    BYTE* buffer = reinterpret_cast<BYTE*>(storage.data());
    EXPECT_FALSE(Enum(buffer, needed - 1, &needed, &returned));

    // Fills the buffer with non-zero bytes, so that the null pointers checked below must have been
    // written by the call.
    std::memset(buffer, 0xCC, needed);
    ASSERT_TRUE(Enum(buffer, needed, &needed, &returned));
    ASSERT_EQ(returned, 2u);
    const auto* records = reinterpret_cast<const PRINTER_INFO_2A*>(buffer);
    // A string must start behind both records and end inside the block. p + strlen(p) is the
    // address of the closing zero, hence the strict comparison.
    auto inBuffer = [&](const char* p) {
        return p != nullptr && reinterpret_cast<const BYTE*>(p) >= buffer + 2 * sizeof(PRINTER_INFO_2A) &&
               reinterpret_cast<const BYTE*>(p) + std::strlen(p) < buffer + needed;
    };
    EXPECT_STREQ(records[0].pPrinterName, "Office");
    EXPECT_STREQ(records[0].pPortName, "LPT1:");
    EXPECT_EQ(records[0].Status, PRINTER_STATUS_PAUSED | PRINTER_STATUS_ERROR);
    EXPECT_EQ(records[0].cJobs, 3u);
    EXPECT_STREQ(records[1].pPrinterName, "Scanner");
    EXPECT_STREQ(records[1].pPortName, "USB001");
    EXPECT_EQ(records[1].cJobs, 0u);
    for (const PRINTER_INFO_2A* r : {&records[0], &records[1]}) {
        EXPECT_TRUE(inBuffer(r->pPrinterName));
        EXPECT_TRUE(inBuffer(r->pPortName));
        EXPECT_TRUE(inBuffer(r->pDriverName));
        EXPECT_STREQ(r->pDriverName, "");
        EXPECT_EQ(r->pServerName, nullptr);
        EXPECT_EQ(r->pDevMode, nullptr);
    }
}

TEST_F(Printers, ListThatGrewBetweenTheCallsIsAskedForAgain) {
    UsePrinters({{"A", "LPT1:", 0, 1}});
    DWORD needed = 0, returned = 0;
    Enum(nullptr, 0, &needed, &returned);
    const DWORD firstNeeded = needed;
    // The list grows after the size was asked for, so the old size is too small. The call must
    // fail and report the new size, which lets a caller try again.
    UsePrinters({{"A", "LPT1:", 0, 1}, {"B", "LPT2:", 0, 1}});
    std::vector<PRINTER_INFO_2A> storage(4);
    EXPECT_FALSE(Enum(reinterpret_cast<BYTE*>(storage.data()), firstNeeded, &needed, &returned));
    EXPECT_GT(needed, firstNeeded);
    EXPECT_EQ(returned, 2u);
}

TEST_F(Printers, FailingSourceFailsTheEnumeration) {
    // An empty optional says that the source failed, unlike a filled one that holds no printers.
    SetPrinterSource([] { return std::optional<std::vector<PrinterEntry>>(); });
    DWORD needed = 5, returned = 5;
    EXPECT_FALSE(Enum(nullptr, 0, &needed, &returned));
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(returned, 0u);
    // Throws an int, so catching only std::exception would not be enough to turn this into a FALSE
    // result.
    SetPrinterSource([]() -> std::optional<std::vector<PrinterEntry>> { throw 1; });
    EXPECT_FALSE(Enum(nullptr, 0, &needed, &returned));
}

TEST_F(Printers, OnlyLevelTwoAndCountersRequired) {
    UsePrinters({{"A", "LPT1:", 0, 1}});
    PRINTER_INFO_2A records[4];
    DWORD needed = 0, returned = 0;
    // One printer and room for four records, so lack of space cannot be why these levels are
    // refused.
    for (DWORD level : {1u, 4u, 5u}) {
        EXPECT_FALSE(EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, level, reinterpret_cast<BYTE*>(records),
                                   sizeof records, &needed, &returned));
    }
    EXPECT_FALSE(Enum(reinterpret_cast<BYTE*>(records), sizeof records, nullptr, &returned));
    EXPECT_FALSE(Enum(reinterpret_cast<BYTE*>(records), sizeof records, &needed, nullptr));
}

}  // namespace
