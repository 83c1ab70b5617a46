// Output of device commands: the Darida queries read it strictly, failing only with ImportFailure.
#include <cstdint>
#include <string>

#include "core/adb.h"
#include "core/json_text.h"
#include "core/recording_state.h"
#include "core/text.h"

namespace {

// Answers every command with the same bytes, whatever the arguments or timeout, so one input
// serves as the reply to any query that goes through run().
class Scripted : public merovane::AdbBridge {
  public:
    std::string output;
    std::string run(const std::vector<std::string>&, std::chrono::seconds) override {
        // Bytes that are not UTF-8 end in ImportFailure here, so callers of run() only ever
        // receive valid text with its ends trimmed.
        if (!merovane::text::is_valid_utf8(output)) throw merovane::ImportFailure("decode");
        return std::string(merovane::text::trim(output));
    }
    const merovane::CancelEvent* cancel_event() const override { return nullptr; }
    void set_cancel_event(const merovane::CancelEvent*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Scripted adb;
    adb.output.assign(reinterpret_cast<const char*>(data), size);
    const std::string remote =
        "/sdcard/Android/data/io.merovane.darida/files/recordings/rec-20260910T185832.079Z";
    // Each query gets its own guard, so a refusal by one does not keep the later ones from
    // running; any other exception type escapes and libFuzzer reports a crash.
    auto guarded = [](auto&& action) {
        try {
            action();
        } catch (const merovane::ImportFailure&) {
        }
    };
    guarded([&] { adb.package(); });
    guarded([&] { adb.clip_names("/r"); });
    // These readers take the raw output directly, without the UTF-8 check and trimming in run(),
    // and the same bytes are tried with both flag values.
    guarded([&] { merovane::read_recording_state(remote, adb.output, false); });
    guarded([&] { merovane::read_recording_state(remote, adb.output, true); });
    guarded([&] {
        merovane::read_recordings_look("/r", {{"rec-a", true}, {"rec-b"}}, "0123456789abcdef0123456789abcdef",
                                       adb.output);
    });
    guarded([&] {
        // A Darida metadata.json is copied and written back with the unit id added.
        const merovane::Json copy = adb.metadata(remote);
        merovane::json_text::pretty(copy, true);
    });
    guarded([&] { adb.checksums(remote); });
    return 0;
}
