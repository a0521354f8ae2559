// umockdev forwards every read, write and ioctl on the emulated node to a UMockdevIoctlBase
// whose signals run on the testbed's own worker thread (umockdev starts it; we run no loop).
// Client memory behind ioctl pointers is reached with umockdev_ioctl_data_resolve(); edits to
// resolved buffers are copied back when the call completes.
#include "sim/i2c_dev.hpp"

#include <umockdev.h>

#include <link.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace orvane::sim {
namespace {

// What i2c-dev reports for an adapter that does plain transfers and emulates SMBus over them.
constexpr unsigned long kFunctionality = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
// The kernel caps each message (and each plain read/write) at 8192 bytes.
constexpr size_t kMaxMessageLen = 8192;
constexpr unsigned long kMaxAddress = 0x7F;

struct GObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(gpointer p) const noexcept { g_free(p); }
};

// Follows the client pointer stored at `offset` in `data`; null when the client memory is not
// readable. Callers keep the result until the call completes, which copies edits back.
GObjectPtr<UMockdevIoctlData> resolve(UMockdevIoctlData* data, size_t offset, size_t len) {
    GError* raw = nullptr;
    UMockdevIoctlData* child = umockdev_ioctl_data_resolve(data, offset, len, &raw);
    GErrorPtr error(raw);
    if (error) return nullptr;
    return GObjectPtr<UMockdevIoctlData>(child);
}

std::string takeGString(gchar* s) {
    std::unique_ptr<gchar, GFree> owned(s);
    return owned ? std::string(owned.get()) : std::string();
}

int preloadObjectFound(dl_phdr_info* info, size_t, void*) {
    return info->dlpi_name && std::strstr(info->dlpi_name, "libumockdev-preload") ? 1 : 0;
}

// The testbed redirects device nodes through the process environment, so two at once would
// fight over it.
std::atomic<bool> instanceLive{false};

class InstanceClaim {
  public:
    InstanceClaim() {
        if (instanceLive.exchange(true)) {
            throw std::logic_error("I2cDevBus: only one simulated bus per process at a time");
        }
    }
    ~InstanceClaim() { instanceLive.store(false); }
    InstanceClaim(const InstanceClaim&) = delete;
    InstanceClaim& operator=(const InstanceClaim&) = delete;
};

// GLib hands each handler's data from the connecting thread to umockdev's worker under its own
// locks, which ThreadSanitizer cannot see (GLib is not instrumented); this release/acquire pair
// states that ordering where it can.
std::atomic<unsigned> handlerDataPublished{0};

// A message being served: write bytes, or the buffer a read fills.
struct Message {
    uint16_t addr = 0;
    uint16_t flags = 0;
    std::vector<uint8_t> data;

    bool isRead() const { return (flags & I2C_M_RD) != 0; }
};

std::vector<I2cMessage> forLog(const std::vector<Message>& messages, bool succeeded) {
    std::vector<I2cMessage> out;
    out.reserve(messages.size());
    for (const Message& m : messages) {
        I2cMessage d;
        d.addr = m.addr;
        d.flags = m.flags;
        d.len = static_cast<uint16_t>(m.data.size());
        // Read buffers only reach the caller when the whole transfer succeeded.
        if (!m.isRead() || succeeded) d.bytes = m.data;
        out.push_back(std::move(d));
    }
    return out;
}

Message writeMessage(uint16_t addr, std::vector<uint8_t> bytes) {
    return Message{addr, 0, std::move(bytes)};
}

Message readMessage(uint16_t addr, size_t len) {
    return Message{addr, I2C_M_RD, std::vector<uint8_t>(len)};
}

unsigned long plainArgument(UMockdevIoctlData* arg) {
    unsigned long value = 0;
    if (arg->data_len >= static_cast<gint>(sizeof value))
        std::memcpy(&value, arg->data, sizeof value);
    return value;
}

// The chip's end of the bus. A read starts at the register address of the latest write (0x00
// after power-on and after every reset), one address for every open file and binding that
// reaches the chip; neither the bytes a read returns nor the data a write carries move it on.
// Returns false where the chip does not acknowledge; the address then stays where it was.
class ChipPort {
  public:
    explicit ChipPort(Chip& chip) : chip_(chip), resetsSeen_(chip.resets()) {}

    bool read(std::vector<uint8_t>& out) {
        followResets();
        uint8_t none = 0;  // a valid pointer for a zero-length read
        return chip_.read(readAddress_, out.empty() ? &none : out.data(), out.size());
    }

    // The register address, then the data written from it on.
    bool write(const std::vector<uint8_t>& bytes) {
        followResets();
        const uint8_t reg = bytes.at(0);
        const size_t len = bytes.size() - 1;
        uint8_t none = 0;
        if (!chip_.write(reg, len > 0 ? &bytes[1] : &none, len)) return false;
        readAddress_ = reg;
        return true;
    }

    // A register address followed by a repeated start: the read that follows is the chip's
    // transaction.
    void point(uint8_t reg) {
        followResets();
        readAddress_ = reg;
    }

    // An address with no data: the chip acknowledges or not, nothing else happens.
    bool probe() {
        followResets();
        uint8_t none = 0;
        return chip_.write(readAddress_, &none, 0);
    }

  private:
    // The chip offers no notice of a reset, only its count: a reset since the last transaction
    // (written over the bus, spontaneous or injected) has put the address back to 0.
    void followResets() {
        const unsigned resets = chip_.resets();
        if (resets != resetsSeen_) {
            resetsSeen_ = resets;
            readAddress_ = 0;
        }
    }

    Chip& chip_;
    unsigned resetsSeen_;
    uint8_t readAddress_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The served state: the chip's end of the bus, per-file bindings and the call log
// ---------------------------------------------------------------------------------------------

struct I2cDevBus::Core {
    Core(Chip& c, uint8_t address) : chip(c), chipAddress(address) {}

    // After this no handler touches the chip; calls still in flight fail with ENODEV.
    void shutdown() {
        std::lock_guard<std::mutex> lock(mutex);
        alive = false;
    }

    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static gboolean onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static gboolean onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static void release(gpointer self, GClosure*) {
        delete static_cast<std::shared_ptr<Core>*>(self);
    }

    Chip& chip;
    const uint8_t chipAddress;

    mutable std::mutex mutex;  // guards everything below; held while a call is served
    bool alive = true;
    bool addressBusy = false;  // a kernel driver holds chipAddress
    ChipPort port{chip};
    std::vector<I2cCall> log;

  private:
    // One per open file, as i2c-dev keeps one i2c_client per open file. Holding a reference
    // keeps umockdev from reusing the pointer for a later client.
    struct OpenFile {
        GObjectPtr<UMockdevIoctlClient> client;
        std::optional<uint8_t> address;
    };

    static Core& from(gpointer self) {
        handlerDataPublished.load(std::memory_order_acquire);
        return **static_cast<std::shared_ptr<Core>*>(self);
    }
    OpenFile& file(UMockdevIoctlClient* client);
    void finish(UMockdevIoctlClient* client, I2cCall call);

    void serveIoctl(UMockdevIoctlClient* client, I2cCall& call);
    void serveWrite(UMockdevIoctlClient* client, I2cCall& call);
    void serveRead(UMockdevIoctlClient* client, I2cCall& call);
    int serveRdwr(UMockdevIoctlData* arg, I2cCall& call);
    int serveSmbus(UMockdevIoctlData* arg, uint16_t addr, I2cCall& call);

    int check(const std::vector<Message>& messages) const;
    int transfer(std::vector<Message>& messages);

    std::unordered_map<UMockdevIoctlClient*, OpenFile> files_;
};

I2cDevBus::Core::OpenFile& I2cDevBus::Core::file(UMockdevIoctlClient* client) {
    auto it = files_.find(client);
    if (it == files_.end()) {
        auto ref = GObjectPtr<UMockdevIoctlClient>(
            static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
        it = files_.emplace(client, OpenFile{std::move(ref), std::nullopt}).first;
    }
    return it->second;
}

void I2cDevBus::Core::finish(UMockdevIoctlClient* client, I2cCall call) {
    if (call.error != 0) call.result = -1;
    const long result = call.result;
    const int error = call.error;
    log.push_back(std::move(call));  // before completing: the caller may read the log at once
    umockdev_ioctl_client_complete(client, result, error);
}

// client-vanished never fired in our runs of 0.17.16, so closed files are dropped when the
// next one opens.
void I2cDevBus::Core::onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    Core& core = from(self);
    std::lock_guard<std::mutex> lock(core.mutex);
    for (auto it = core.files_.begin(); it != core.files_.end();) {
        if (umockdev_ioctl_client_get_connected(it->second.client.get())) {
            ++it;
        } else {
            it = core.files_.erase(it);
        }
    }
    core.files_.erase(client);
    try {
        core.file(client);
    } catch (...) {
        // Out of memory: the first call on this file creates the entry instead.
    }
}

namespace {

template <class Serve>
gboolean serveGuarded(std::mutex& mutex, const bool& alive, UMockdevIoctlClient* client,
                      Serve&& serve) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!alive) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    try {
        serve();
    } catch (...) {
        // Nothing may unwind into umockdev's C code; the caller sees an I/O error.
        umockdev_ioctl_client_complete(client, -1, EIO);
    }
    return TRUE;
}

}  // namespace

gboolean I2cDevBus::Core::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    Core& core = from(self);
    return serveGuarded(core.mutex, core.alive, client, [&] {
        I2cCall call;
        call.kind = CallKind::Ioctl;
        call.request = umockdev_ioctl_client_get_request(client);
        core.serveIoctl(client, call);
        core.finish(client, std::move(call));
    });
}

gboolean I2cDevBus::Core::onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    Core& core = from(self);
    return serveGuarded(core.mutex, core.alive, client, [&] {
        I2cCall call;
        call.kind = CallKind::Write;
        core.serveWrite(client, call);
        core.finish(client, std::move(call));
    });
}

gboolean I2cDevBus::Core::onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    Core& core = from(self);
    return serveGuarded(core.mutex, core.alive, client, [&] {
        I2cCall call;
        call.kind = CallKind::Read;
        core.serveRead(client, call);
        core.finish(client, std::move(call));
    });
}

void I2cDevBus::Core::serveIoctl(UMockdevIoctlClient* client, I2cCall& call) {
    OpenFile& f = file(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (call.request) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE:
            call.argument = plainArgument(arg);
            if (call.argument > kMaxAddress) {
                call.error = EINVAL;
            } else if (call.request == I2C_SLAVE && addressBusy && call.argument == chipAddress) {
                call.error = EBUSY;  // the binding stays as it was
            } else {
                f.address = static_cast<uint8_t>(call.argument);
            }
            break;
        case I2C_FUNCS: {
            auto out = resolve(arg, 0, sizeof kFunctionality);
            if (!out) {
                call.error = EFAULT;
                break;
            }
            std::memcpy(out->data, &kFunctionality, sizeof kFunctionality);
            break;
        }
        case I2C_RDWR: call.error = serveRdwr(arg, call); break;
        case I2C_SMBUS: call.error = serveSmbus(arg, f.address.value_or(0), call); break;
        default: call.error = ENOTTY; break;
    }
    call.address = f.address;
}

// Plain read and write go to the bound address; i2c-dev starts every open file at address 0.
void I2cDevBus::Core::serveWrite(UMockdevIoctlClient* client, I2cCall& call) {
    OpenFile& f = file(client);
    call.address = f.address;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const size_t n = std::min(static_cast<size_t>(std::max(arg->data_len, 0)), kMaxMessageLen);
    call.bytes.assign(arg->data, arg->data + n);
    std::vector<Message> messages{writeMessage(f.address.value_or(0), call.bytes)};
    call.error = check(messages);
    if (call.error == 0) call.error = transfer(messages);
    call.result = static_cast<long>(n);
}

void I2cDevBus::Core::serveRead(UMockdevIoctlClient* client, I2cCall& call) {
    OpenFile& f = file(client);
    call.address = f.address;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const size_t n = std::min(static_cast<size_t>(std::max(arg->data_len, 0)), kMaxMessageLen);
    std::vector<Message> messages{readMessage(f.address.value_or(0), n)};
    call.error = check(messages);
    if (call.error == 0) call.error = transfer(messages);
    if (call.error != 0) return;
    call.bytes = messages[0].data;
    if (n > 0) std::memcpy(arg->data, call.bytes.data(), n);
    call.result = static_cast<long>(n);
}

int I2cDevBus::Core::serveRdwr(UMockdevIoctlData* arg, I2cCall& call) {
    auto request = resolve(arg, 0, sizeof(i2c_rdwr_ioctl_data));
    if (!request) return EFAULT;
    i2c_rdwr_ioctl_data header;
    std::memcpy(&header, request->data, sizeof header);
    if (header.msgs == nullptr || header.nmsgs == 0) return EINVAL;
    if (header.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) return EINVAL;

    auto table =
        resolve(request.get(), offsetof(i2c_rdwr_ioctl_data, msgs), header.nmsgs * sizeof(i2c_msg));
    if (!table) return EFAULT;
    std::vector<i2c_msg> raw(header.nmsgs);
    std::memcpy(raw.data(), table->data, raw.size() * sizeof(i2c_msg));

    std::vector<Message> messages;
    std::vector<GObjectPtr<UMockdevIoctlData>> buffers;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i].len > kMaxMessageLen) return EINVAL;
        GObjectPtr<UMockdevIoctlData> buffer;
        if (raw[i].len > 0) {
            buffer = resolve(table.get(), i * sizeof(i2c_msg) + offsetof(i2c_msg, buf), raw[i].len);
            if (!buffer) return EFAULT;
        }
        Message m{raw[i].addr, raw[i].flags, {}};
        if (m.isRead()) {
            m.data.resize(raw[i].len);
        } else if (buffer) {
            m.data.assign(buffer->data, buffer->data + raw[i].len);
        }
        messages.push_back(std::move(m));
        buffers.push_back(std::move(buffer));
    }

    int error = check(messages);
    if (error == 0) error = transfer(messages);
    call.messages = forLog(messages, error == 0);
    if (error != 0) return error;
    for (size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].isRead() && buffers[i]) {
            std::memcpy(buffers[i]->data, messages[i].data.data(), messages[i].data.size());
        }
    }
    call.result = static_cast<long>(messages.size());
    return 0;
}

// SMBus calls become plain transfers, as the kernel emulates them for an adapter without
// native SMBus support.
int I2cDevBus::Core::serveSmbus(UMockdevIoctlData* arg, uint16_t addr, I2cCall& call) {
    auto request = resolve(arg, 0, sizeof(i2c_smbus_ioctl_data));
    if (!request) return EFAULT;
    i2c_smbus_ioctl_data smbus;
    std::memcpy(&smbus, request->data, sizeof smbus);
    uint32_t size = smbus.size;
    switch (size) {
        case I2C_SMBUS_QUICK:
        case I2C_SMBUS_BYTE:
        case I2C_SMBUS_BYTE_DATA:
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL:
        case I2C_SMBUS_BLOCK_DATA:
        case I2C_SMBUS_I2C_BLOCK_BROKEN:
        case I2C_SMBUS_BLOCK_PROC_CALL:
        case I2C_SMBUS_I2C_BLOCK_DATA: break;
        default: return EINVAL;
    }
    if (smbus.read_write != I2C_SMBUS_READ && smbus.read_write != I2C_SMBUS_WRITE) return EINVAL;
    bool reading = smbus.read_write == I2C_SMBUS_READ;

    GObjectPtr<UMockdevIoctlData> data;
    const bool needsData = !(size == I2C_SMBUS_QUICK || (size == I2C_SMBUS_BYTE && !reading));
    if (needsData) {
        if (smbus.data == nullptr) return EINVAL;
        data = resolve(request.get(), offsetof(i2c_smbus_ioctl_data, data), sizeof(i2c_smbus_data));
        if (!data) return EFAULT;
    }
    uint8_t* block = data ? data->data : nullptr;  // the union's bytes; block[0] is a length
    if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
        size = I2C_SMBUS_I2C_BLOCK_DATA;
        if (reading) block[0] = I2C_SMBUS_BLOCK_MAX;
    }

    const uint8_t command = smbus.command;
    std::vector<Message> messages;
    switch (size) {
        case I2C_SMBUS_QUICK:
            messages.push_back(Message{addr, static_cast<uint16_t>(reading ? I2C_M_RD : 0), {}});
            break;
        case I2C_SMBUS_BYTE:
            messages.push_back(reading ? readMessage(addr, 1) : writeMessage(addr, {command}));
            break;
        case I2C_SMBUS_BYTE_DATA:
            if (reading) {
                messages = {writeMessage(addr, {command}), readMessage(addr, 1)};
            } else {
                messages = {writeMessage(addr, {command, block[0]})};
            }
            break;
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL: {
            uint16_t word = 0;
            std::memcpy(&word, block, sizeof word);
            const auto lo = static_cast<uint8_t>(word & 0xFF);
            const auto hi = static_cast<uint8_t>(word >> 8);
            if (size == I2C_SMBUS_PROC_CALL) {
                reading = true;
                messages = {writeMessage(addr, {command, lo, hi}), readMessage(addr, 2)};
            } else if (reading) {
                messages = {writeMessage(addr, {command}), readMessage(addr, 2)};
            } else {
                messages = {writeMessage(addr, {command, lo, hi})};
            }
            break;
        }
        case I2C_SMBUS_BLOCK_DATA: {
            // A block read needs the length from the chip mid-transfer, which the adapter
            // does not offer (no I2C_FUNC_SMBUS_READ_BLOCK_DATA).
            if (reading) return EOPNOTSUPP;
            const uint8_t count = block[0];
            if (count == 0 || count > I2C_SMBUS_BLOCK_MAX) return EINVAL;
            std::vector<uint8_t> bytes{command};
            bytes.insert(bytes.end(), block, block + count + 1);
            messages = {writeMessage(addr, std::move(bytes))};
            break;
        }
        case I2C_SMBUS_I2C_BLOCK_DATA: {
            const uint8_t count = block[0];
            if (count > I2C_SMBUS_BLOCK_MAX) return EINVAL;
            if (reading) {
                messages = {writeMessage(addr, {command}), readMessage(addr, count)};
            } else {
                std::vector<uint8_t> bytes{command};
                bytes.insert(bytes.end(), block + 1, block + 1 + count);
                messages = {writeMessage(addr, std::move(bytes))};
            }
            break;
        }
        default: return EOPNOTSUPP;
    }

    int error = check(messages);
    if (error == 0) error = transfer(messages);
    call.messages = forLog(messages, error == 0);
    if (error != 0 || !reading) return error;

    const std::vector<uint8_t>& answer = messages.back().data;
    switch (size) {
        case I2C_SMBUS_BYTE:
        case I2C_SMBUS_BYTE_DATA: block[0] = answer[0]; break;
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL: {
            const auto word = static_cast<uint16_t>(answer[0] | (answer[1] << 8));
            std::memcpy(block, &word, sizeof word);
            break;
        }
        case I2C_SMBUS_I2C_BLOCK_DATA: std::copy(answer.begin(), answer.end(), block + 1); break;
        default: break;
    }
    return 0;
}

// What the kernel or the adapter refuses before anything reaches the wire.
int I2cDevBus::Core::check(const std::vector<Message>& messages) const {
    for (const Message& m : messages) {
        if (m.flags & (I2C_M_TEN | I2C_M_RECV_LEN)) return EOPNOTSUPP;  // not in I2C_FUNCS
        if (m.addr > kMaxAddress) return EINVAL;
    }
    return 0;
}

// The messages on the wire, in order. Stops at the first message nobody acknowledges.
int I2cDevBus::Core::transfer(std::vector<Message>& messages) {
    for (size_t i = 0; i < messages.size(); ++i) {
        Message& m = messages[i];
        if (m.addr != chipAddress) return EREMOTEIO;
        bool acknowledged = true;
        if (m.isRead()) {
            acknowledged = port.read(m.data);
        } else if (m.data.empty()) {
            acknowledged = port.probe();
        } else if (m.data.size() == 1 && i + 1 < messages.size() && messages[i + 1].isRead() &&
                   messages[i + 1].addr == chipAddress) {
            port.point(m.data[0]);
        } else {
            acknowledged = port.write(m.data);
        }
        if (!acknowledged) return EREMOTEIO;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The testbed and the attached handler
// ---------------------------------------------------------------------------------------------

struct I2cDevBus::Umockdev {
    Umockdev(const std::shared_ptr<Core>& core, int busNumber) {
        if (!testbed) throw std::runtime_error("I2cDevBus: cannot create a umockdev testbed");
        root = takeGString(umockdev_testbed_get_root_dir(testbed.get()));
        const std::string name = "i2c-" + std::to_string(busNumber);
        devicePath = "/dev/" + name;

        const std::string description =
            "P: /devices/" + name + "\nN: " + name + "\nE: SUBSYSTEM=i2c-dev\n";
        GError* raw = nullptr;
        if (!umockdev_testbed_add_from_string(testbed.get(), description.c_str(), &raw)) {
            GErrorPtr error(raw);
            throw std::runtime_error("I2cDevBus: cannot add " + devicePath + ": " +
                                     (error ? error->message : "unknown error"));
        }

        if (!handler) throw std::runtime_error("I2cDevBus: cannot create an ioctl handler");
        connect(core, "client-connected", G_CALLBACK(&Core::onConnected));
        connect(core, "handle-ioctl", G_CALLBACK(&Core::onIoctl));
        connect(core, "handle-write", G_CALLBACK(&Core::onWrite));
        connect(core, "handle-read", G_CALLBACK(&Core::onRead));

        if (!umockdev_testbed_attach_ioctl(testbed.get(), devicePath.c_str(), handler.get(),
                                           &raw)) {
            GErrorPtr error(raw);
            throw std::runtime_error("I2cDevBus: cannot attach to " + devicePath + ": " +
                                     (error ? error->message : "unknown error"));
        }
        attached = true;
    }

    ~Umockdev() {
        if (attached) umockdev_testbed_detach_ioctl(testbed.get(), devicePath.c_str(), nullptr);
        for (gulong id : signals)
            g_signal_handler_disconnect(handler.get(), id);
    }

    Umockdev(const Umockdev&) = delete;
    Umockdev& operator=(const Umockdev&) = delete;

    // Each connection owns a reference to the core, released when GLib drops the closure, so
    // a signal already being emitted never sees a destroyed core.
    void connect(const std::shared_ptr<Core>& core, const char* signal, GCallback callback) {
        auto holder = std::make_unique<std::shared_ptr<Core>>(core);
        const gulong id = g_signal_connect_data(handler.get(), signal, callback, holder.get(),
                                                &Core::release, GConnectFlags{});
        holder.release();  // owned by the closure now
        handlerDataPublished.fetch_add(1, std::memory_order_release);
        signals.push_back(id);
    }

    InstanceClaim claim;  // first: released last
    GObjectPtr<UMockdevTestbed> testbed{umockdev_testbed_new()};
    GObjectPtr<UMockdevIoctlBase> handler{umockdev_ioctl_base_new()};
    std::vector<gulong> signals;
    std::string root;
    std::string devicePath;
    bool attached = false;
};

// ---------------------------------------------------------------------------------------------
// I2cDevBus
// ---------------------------------------------------------------------------------------------

namespace {

std::string hex(unsigned long value, int digits = 2) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*lx", digits, value);
    return text;
}

std::string bytesText(const std::vector<uint8_t>& bytes) {
    std::string out = "[";
    for (size_t i = 0; i < bytes.size(); ++i) {
        char text[4];
        std::snprintf(text, sizeof text, i ? " %02x" : "%02x", bytes[i]);
        out += text;
    }
    return out + "]";
}

std::string requestName(unsigned long request) {
    switch (request) {
        case I2C_SLAVE: return "I2C_SLAVE";
        case I2C_SLAVE_FORCE: return "I2C_SLAVE_FORCE";
        case I2C_FUNCS: return "I2C_FUNCS";
        case I2C_RDWR: return "I2C_RDWR";
        case I2C_SMBUS: return "I2C_SMBUS";
        default: return hex(request, 4);
    }
}

std::string errorName(int error) {
    switch (error) {
        case EINVAL: return "EINVAL";
        case EREMOTEIO: return "EREMOTEIO";
        case EFAULT: return "EFAULT";
        case ENOTTY: return "ENOTTY";
        case EOPNOTSUPP: return "EOPNOTSUPP";
        case ENODEV: return "ENODEV";
        case EIO: return "EIO";
        case EBUSY: return "EBUSY";
        default: return "errno " + std::to_string(error);
    }
}

}  // namespace

std::string describe(const I2cCall& call) {
    std::string out;
    switch (call.kind) {
        case CallKind::Ioctl:
            out = "ioctl " + requestName(call.request);
            if (call.request == I2C_SLAVE || call.request == I2C_SLAVE_FORCE) {
                out += " " + hex(call.argument);
            }
            break;
        case CallKind::Write: out = "write"; break;
        case CallKind::Read: out = "read"; break;
    }
    out += call.address ? " @" + hex(*call.address) : std::string(" @-");
    if (call.kind != CallKind::Ioctl) out += " " + bytesText(call.bytes);
    out += " -> " + (call.error ? errorName(call.error) : std::to_string(call.result));
    for (const I2cMessage& m : call.messages) {
        out += " | ";
        out += (m.flags & I2C_M_RD) ? 'r' : 'w';
        out += std::to_string(m.len) + "@" + hex(m.addr) + " " + bytesText(m.bytes);
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const I2cCall& call) {
    return out << describe(call);
}

bool I2cDevBus::available() {
    return dl_iterate_phdr(&preloadObjectFound, nullptr) != 0;
}

namespace {

uint8_t checkedAddress(uint8_t address) {
    if (address > kMaxAddress) throw std::invalid_argument("I2cDevBus: address above 0x7F");
    return address;
}

}  // namespace

I2cDevBus::I2cDevBus(Chip& chip, int busNumber, uint8_t chipAddress)
    : core_(std::make_shared<Core>(chip, checkedAddress(chipAddress))) {
    if (busNumber < 0) throw std::invalid_argument("I2cDevBus: negative bus number");
    if (!available()) {
        throw std::runtime_error(
            "I2cDevBus: the umockdev preload is not active; run the program under "
            "umockdev-wrapper");
    }
    umockdev_ = std::make_unique<Umockdev>(core_, busNumber);
    devicePath_ = umockdev_->devicePath;
    testbedRoot_ = umockdev_->root;
}

I2cDevBus::~I2cDevBus() {
    core_->shutdown();
    umockdev_.reset();
}

std::string I2cDevBus::devicePath() const {
    return devicePath_;
}

std::string I2cDevBus::testbedRoot() const {
    return testbedRoot_;
}

std::vector<I2cCall> I2cDevBus::calls() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->log;
}

void I2cDevBus::clearCalls() {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->log.clear();
}

void I2cDevBus::setAddressBusy(bool busy) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->addressBusy = busy;
}

}  // namespace orvane::sim
