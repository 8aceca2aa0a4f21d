/*
 * Drives the Win32 file calls against a scripted device, from CreateFileA through reads, writes,
 * timeouts and the device ID query to CloseHandle. RegisterDevice ties a name to a factory.
 * Opening that name runs the factory and returns a handle, and the calls on the handle end up in
 * the device object, where the tests inspect what arrived. The port name can also be resolved
 * through an environment variable, so the fixture clears that variable before each test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "quelmorn/platform.h"
#include "scratch_dir.h"

using namespace qm::win32;  // the Win32 calls, as <windows.h> gives them

namespace {

using qm::platform::Device;
using qm::platform::RegisterDevice;
using qm::platform::UnregisterDevice;

constexpr const char* kPortName = "\\\\.\\DOLV1";

// A device that records what is written and answers reads from a script.
class FakeDevice : public Device {
public:
    bool Read(void* buffer, DWORD size, DWORD* got) override {
        // Gives no more than the caller's buffer holds. What is left over stays in pending for the
        // next read.
        const DWORD n = std::min<DWORD>(size, static_cast<DWORD>(pending.size()));
        std::memcpy(buffer, pending.data(), n);
        pending.erase(pending.begin(), pending.begin() + n);
        *got = overclaim ? size + 1 : n;
        return true;
    }
    bool Write(const void* data, DWORD size, DWORD* written) override {
        const auto* bytes = static_cast<const char*>(data);
        received.append(bytes, size);
        *written = size;
        // The bytes are recorded even when the write is reported as failed.
        return !failWrites;
    }
    bool QueryDeviceId(void* buffer, DWORD size, DWORD* got) override {
        const DWORD n = std::min<DWORD>(size, static_cast<DWORD>(id.size()));
        std::memcpy(buffer, id.data(), n);
        *got = n;
        return true;
    }
    void Close() override { ++closes; }

    std::string pending;
    std::string received;
    std::string id = "MFG:Maker;MDL:Model;CMD:PJL;";
    bool failWrites = false;
    // Makes Read report one byte more than the buffer can hold, although it copies no more than
    // fits.
    bool overclaim = false;
    std::atomic<int> closes{0};
};

// Folds both results of WriteFile into one number: the bytes written, or 0xFFFFFFFF if the call
// failed. A test can then check success and length in one comparison.
DWORD Write(HANDLE h, const std::string& text) {
    DWORD written = 0;
    return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ? written
                                                                                          : 0xFFFFFFFFu;
}

HANDLE Open(const char* name) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Keeps one device that the test and the handles share. The variable is saved and cleared first,
// because a value set on the developer's machine could lead the port name tests to a real printer.
class Devices : public ::testing::Test {
protected:
    void SetUp() override {
        const char* env = getenv(qm::platform::kDeviceEnvironment);
        hadEnv_ = env != nullptr;
        if (hadEnv_) {
            savedEnv_ = env;
        }
        unsetenv(qm::platform::kDeviceEnvironment);
        // Each open gets the same object, not a new one. The factory uses the fixture's pointer,
        // so TearDown must unregister it before the fixture goes away.
        RegisterDevice("fake", [this] { return device_; });
    }
    void TearDown() override {
        UnregisterDevice("fake");
        // Only one test registers this name. For the others the call finds nothing to remove.
        UnregisterDevice(kPortName);
        if (hadEnv_) {
            setenv(qm::platform::kDeviceEnvironment, savedEnv_.c_str(), 1);
        }
    }

    std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>();
    bool hadEnv_ = false;
    std::string savedEnv_;
};

TEST_F(Devices, ReadsWritesAndDeviceIdReachTheDevice) {
    HANDLE h = Open("fake");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_NE(h, nullptr);

    // The escape byte, the 8 characters of "%-12345X", the 4 of "@PJL" and the 5 of " SCAN" make
    // 18.
    EXPECT_EQ(Write(h, "\x1b%-12345X@PJL SCAN"), 18u);
    EXPECT_EQ(device_->received, "\x1b%-12345X@PJL SCAN");

    device_->pending = "%-123S reply";
    char buffer[5000];
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "%-123S reply");
    // The first read emptied the device. Having nothing to give is a success with a count of zero,
    // not an error.
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(got, 0u);

    char id[200];
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_PAR_QUERY_DEVICE_ID, nullptr, 0, id, sizeof id, &returned,
                                nullptr));
    EXPECT_EQ(std::string(id, returned), device_->id);
    // An unknown control code must fail and also clear the count left by the successful query
    // before it.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_PAR_QUERY_DEVICE_ID + 4, nullptr, 0, id, sizeof id,
                                 &returned, nullptr));
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Devices, TimeoutsAreKeptByTheDevice) {
    HANDLE h = Open("fake");
    COMMTIMEOUTS t{};
    ASSERT_TRUE(GetCommTimeouts(h, &t));
    // A device that was just opened starts with its timeouts at zero.
    EXPECT_EQ(t.ReadIntervalTimeout, 0u);
    t.ReadIntervalTimeout = 1000;
    t.ReadTotalTimeoutConstant = 1000;
    t.WriteTotalTimeoutConstant = 8000;
    t.ReadTotalTimeoutMultiplier = 3;
    ASSERT_TRUE(SetCommTimeouts(h, &t));
    COMMTIMEOUTS back{};
    ASSERT_TRUE(GetCommTimeouts(h, &back));
    // Compares the whole structure at once, so a member that was dropped or swapped shows up.
    EXPECT_EQ(std::memcmp(&back, &t, sizeof t), 0);
    EXPECT_FALSE(GetCommTimeouts(h, nullptr));
    EXPECT_FALSE(SetCommTimeouts(h, nullptr));
    CloseHandle(h);
}

TEST_F(Devices, CloseRunsOnceWhenTheLastHandleGoes) {
    HANDLE first = Open("fake");
    HANDLE second = Open("fake");  // the factory hands out the same device
    // One device, two handles: each open needs its own handle, or closing the first would end the
    // second as well.
    ASSERT_NE(first, second);
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_EQ(device_->closes.load(), 0);
    EXPECT_EQ(Write(second, "x"), 1u);
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_EQ(device_->closes.load(), 1);
    // A handle that is already closed is refused, and the refusal must not reach the device, where
    // Close would run a second time.
    EXPECT_FALSE(CloseHandle(second));
    EXPECT_EQ(device_->closes.load(), 1);
    DWORD n = 0;
    char c;
    EXPECT_FALSE(ReadFile(second, &c, 1, &n, nullptr));
    EXPECT_EQ(Write(second, "x"), 0xFFFFFFFFu);
}

TEST_F(Devices, FailedWriteIsReported) {
    HANDLE h = Open("fake");
    device_->failWrites = true;
    EXPECT_EQ(Write(h, "job"), 0xFFFFFFFFu);
    CloseHandle(h);
}

TEST_F(Devices, DeviceClaimingMoreThanAskedIsNotBelieved) {
    HANDLE h = Open("fake");
    device_->pending = "abc";
    device_->overclaim = true;
    char buffer[3];
    // The odd starting value shows that the failed call really writes a zero. The device reports 4
    // bytes for a buffer of 3, and passing that on would send the caller past the end of its
    // buffer.
    DWORD got = 77;
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(got, 0u);
    CloseHandle(h);
}

TEST_F(Devices, OverlappedAndMissingBuffersAreRefused) {
    HANDLE h = Open("fake");
    device_->pending = "abc";
    char buffer[8];
    DWORD n = 0;
    // Stands for an OVERLAPPED structure; it is passed only to make the last argument non-null.
    char overlapped[32] = {};
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &n, overlapped));
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, overlapped));
    EXPECT_FALSE(ReadFile(h, nullptr, 8, &n, nullptr));
    EXPECT_FALSE(WriteFile(h, nullptr, 8, &n, nullptr));
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_PAR_QUERY_DEVICE_ID, nullptr, 0, nullptr, 200, &n, nullptr));
    // The refusal comes before the device is touched. Otherwise the bytes would be gone from
    // pending although the caller got none.
    EXPECT_EQ(device_->pending, "abc");  // nothing was read
    EXPECT_EQ(device_->received, "");
    CloseHandle(h);
}

TEST_F(Devices, FactoryReturningNullFailsTheOpen) {
    RegisterDevice("absent", [] { return std::shared_ptr<Device>(); });
    EXPECT_EQ(Open("absent"), INVALID_HANDLE_VALUE);
    UnregisterDevice("absent");
}

TEST_F(Devices, UnknownAndUnregisteredNamesFail) {
    EXPECT_EQ(Open("no such device"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open(nullptr), INVALID_HANDLE_VALUE);
    UnregisterDevice("fake");
    EXPECT_EQ(Open("fake"), INVALID_HANDLE_VALUE);
}

// Three ways of having no device: the variable is not set, it is empty, and it names a path that
// does not exist.
TEST_F(Devices, PortNameFailsWithoutTheEnvironmentVariable) {
    EXPECT_EQ(Open(kPortName), INVALID_HANDLE_VALUE);
    setenv(qm::platform::kDeviceEnvironment, "", 1);
    EXPECT_EQ(Open(kPortName), INVALID_HANDLE_VALUE);
    setenv(qm::platform::kDeviceEnvironment, "/nonexistent/lp0", 1);
    EXPECT_EQ(Open(kPortName), INVALID_HANDLE_VALUE);
}

// A regular file and a directory can both be found on disk, so it is their type that has to stop
// the open.
TEST_F(Devices, PortNameRefusesWhatIsNotACharacterDevice) {
    qm::platform::test::ScratchDir dir;
    const std::string file = dir.Join("lp0");
    qm::platform::test::WriteText(file, "not a device");
    setenv(qm::platform::kDeviceEnvironment, file.c_str(), 1);
    EXPECT_EQ(Open(kPortName), INVALID_HANDLE_VALUE);
    setenv(qm::platform::kDeviceEnvironment, dir.path().c_str(), 1);
    EXPECT_EQ(Open(kPortName), INVALID_HANDLE_VALUE);
}

TEST_F(Devices, RegisteredPortNameComesBeforeTheEnvironment) {
    // This path cannot be opened, so a successful open below can only have come from the
    // registered factory.
    setenv(qm::platform::kDeviceEnvironment, "/nonexistent/lp0", 1);
    RegisterDevice(kPortName, [this] { return device_; });
    HANDLE h = Open(kPortName);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Write(h, "@PJL"), 4u);
    EXPECT_EQ(device_->received, "@PJL");
    CloseHandle(h);
}

TEST_F(Devices, OtherHandlesAreNotDevices) {
    HANDLE event = CreateEventA(nullptr, 1, 0, nullptr);
    HGLOBAL block = GlobalAlloc(GHND, 8);
    // Two of these are live handles of another kind, an event and a memory block. It is therefore
    // not enough for the calls to check that a handle is known; its kind has to fit too.
    const HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, event, block,
                          reinterpret_cast<HANDLE>(std::uintptr_t{0x999990})};
    for (HANDLE h : bad) {
        char buffer[8];
        DWORD n = 0;
        COMMTIMEOUTS t{};
        EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
        EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
        EXPECT_FALSE(GetCommTimeouts(h, &t));
        EXPECT_FALSE(SetCommTimeouts(h, &t));
        EXPECT_FALSE(DeviceIoControl(h, IOCTL_PAR_QUERY_DEVICE_ID, nullptr, 0, buffer, sizeof buffer,
                                     &n, nullptr));
    }
    CloseHandle(event);
    GlobalFree(block);
}

}  // namespace
