// A handle built on a Transport sends every bus operation to it, unchanged.
#include "src/impl.hpp"

#include "sim/chip.hpp"
#include "sim/transport.hpp"
#include "sim/virtual_clock.hpp"
#include "tests/support/recording_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace orvane;
using orvane::test::CallLog;
using orvane::test::RecordingTransport;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// Drives an Impl built on a Transport through its raw bus calls and checks that the transport
// receives them once and with their arguments as given. This fixture shares one CallLog between
// the test and the RecordingTransport it hands to impl, so the calls stay readable after ownership
// has moved. Log lines collect in messages. The last test replaces the recorder with a simulated
// chip whose transport keeps its own open state.
struct TransportImpl {
    std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
    std::vector<std::string> messages;
    // Declared last, so it is built after calls, which its transport needs, and destroyed before
    // messages, which its logger writes to.
    Impl impl;

    explicit TransportImpl(bool openResult = true)
        : impl(BusType::I2C, BNO055::UARTConfig{}, 0, "",
               std::make_unique<RecordingTransport>(calls, openResult)) {
        // The logger holds this object's address, so a TransportImpl must stay where it was built.
        impl.logger = [this](LogLevel, std::string_view m) { messages.emplace_back(m); };
    }
};

}  // namespace

TEST(TransportOpen, MarksTheBusOpenAndDoesNotReopenIt) {
    TransportImpl t;
    ASSERT_TRUE(t.impl.open_i2c());
    EXPECT_EQ(t.impl.fd, kTransportOpenFd);
    ASSERT_TRUE(t.impl.open_i2c());  // already open: no second open()
    EXPECT_THAT(t.calls->snapshot(), ElementsAre("open"));

    t.impl.close_bus();
    EXPECT_EQ(t.impl.fd, -1);
    t.impl.close_bus();  // closing a closed bus calls nothing
    EXPECT_THAT(t.calls->snapshot(), ElementsAre("open", "close"));
}

TEST(TransportOpen, AFailedOpenLogsNothingAndIsRetriedNextTime) {
    TransportImpl t(/*openResult=*/false);
    EXPECT_FALSE(t.impl.open_i2c());
    EXPECT_EQ(t.impl.fd, -1);
    EXPECT_FALSE(t.impl.open_i2c());
    EXPECT_THAT(t.calls->snapshot(), ElementsAre("open", "open"));
    EXPECT_THAT(t.messages, IsEmpty());
}

TEST(TransportRaw, EveryOperationGoesToTheTransportUnchanged) {
    TransportImpl t;
    ASSERT_TRUE(t.impl.open_i2c());
    uint8_t value = 0;
    uint8_t buffer[45] = {};
    const uint8_t data[40] = {};
    EXPECT_TRUE(t.impl.read8_raw(0x00, value));
    EXPECT_EQ(value, 0xA0);
    EXPECT_TRUE(t.impl.readLen_raw(0x08, buffer, 45));
    EXPECT_EQ(buffer[44], 44);
    EXPECT_TRUE(t.impl.write8_raw(0x3D, 0x0C));
    // The 31-byte limit of the built-in buses does not apply to a transport.
    EXPECT_TRUE(t.impl.writeLen_raw(0x55, data, 40));
    // The recorder writes registers and values in decimal: 0x3D and 0x0C appear as 61 and 12, 0x55
    // as 85.
    EXPECT_THAT(t.calls->snapshot(), ElementsAre("open", "read8 0", "readLen 8 len 45",
                                                 "write8 61 12", "writeLen 85 len 40"));
    EXPECT_THAT(t.messages, IsEmpty());
    EXPECT_EQ(t.impl.diag.read_failures + t.impl.diag.write_failures, 0u);
}

TEST(TransportRaw, IsUsedEvenBeforeItWasOpened) {
    TransportImpl t;
    uint8_t value = 0;
    // No open_i2c() came before this, so refusing a closed bus is left to the transport.
    EXPECT_TRUE(t.impl.read8_raw(0x00, value));
    EXPECT_THAT(t.calls->snapshot(), ElementsAre("read8 0"));
}

TEST(TransportRaw, ReachesTheSimulatedChip) {
    sim::VirtualClock clock;
    sim::Chip chip(clock);
    auto owned = std::make_unique<sim::ChipTransport>(chip);
    // Taken before the move: the heap object keeps its address, so bus stays valid as long as impl
    // owns the transport.
    sim::ChipTransport& bus = *owned;
    Impl impl(BusType::I2C, BNO055::UARTConfig{}, 0, "", std::move(owned));

    uint8_t id = 0;
    EXPECT_FALSE(impl.read8_raw(reg::CHIP_ID, id));  // a closed bus does not answer
    ASSERT_TRUE(impl.open_i2c());
    ASSERT_TRUE(impl.read8_raw(reg::CHIP_ID, id));
    EXPECT_EQ(id, 0xA0);

    std::array<uint8_t, 22> offsets;
    // The bytes 1 to 22 all differ, so a shifted or swapped byte would show in the comparison.
    for (size_t i = 0; i < offsets.size(); ++i)
        offsets[i] = static_cast<uint8_t>(i + 1);
    ASSERT_TRUE(impl.writeLen_raw(reg::ACC_OFFSET_X_LSB, offsets.data(), 22));
    EXPECT_EQ(chip.offsets(), offsets);

    chip.setAbsent(true);
    EXPECT_FALSE(impl.read8_raw(reg::CHIP_ID, id));
    EXPECT_EQ(impl.fd, kTransportOpenFd);  // a failed transaction leaves the bus as it was

    impl.close_bus();
    EXPECT_EQ(bus.opens(), 1u);
    EXPECT_EQ(bus.closes(), 1u);
    EXPECT_FALSE(bus.isOpen());
}
