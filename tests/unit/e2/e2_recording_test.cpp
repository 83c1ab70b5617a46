// The E2 recording contract: folder names, first exposure time, derived unit ids, duration, and metadata.json
// bytes compared with a reference serialisation made by Python's json.dumps(indent=2, ensure_ascii=False) +
// LF.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/checksum.h"
#include "core/errors.h"
#include "core/recording.h"
#include "e2/e2_recording.h"

namespace merovane::e2 {
namespace {

// Runs the action and hands back the text of the ImportFailure it throws, or an empty string when
// it returns normally. Comparing the result with a message therefore checks in one step that the
// call failed and that the user sees the right words. Any other exception type passes straight
// through and fails the test.
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const ImportFailure& error) {
        return error.what();
    }
    return "";
}

// Camera0/metainfo.csv: a header, then one row per frame (first cell: frame time in microseconds).
std::string camera_csv(
    const std::vector<std::string>& rows,
    const std::string& header = "frame_timestamp_us,exposure_start_utc_ns,exposure_time_ns") {
    // Each row ends in its own LF, so an empty string in rows yields a blank line, and an empty
    // list leaves the header alone.
    std::string text = header + "\n";
    for (const auto& row : rows) text += row + "\n";
    return text;
}

// The first exposure, 1714555815250999999 ns, gives created_at its .250 milliseconds. The frame
// times run from 1714555815250999 to 1714555818217000 us, a span of 2966001 us, which is the 2966
// ms expected below. The last row is quoted, so the duration comes out right only if cells are
// unquoted before they are read as integers.
const std::string EXAMPLE_CSV = camera_csv({"1714555815250999,1714555815250999999,8000000",
                                            "1714555815284332,1714555815284332332,8010000",
                                            "\"1714555818217000\",\"1714555818217000999\",8000000"});

// The defaults agree with the folder name used throughout the tests, so a test overrides only the
// value it wants to break.
Json example_source(const std::string& serial = "E2SN0001", const std::string& session = "20240501_093015") {
    return Json{{"deviceSn", serial}, {"sessionId", session}, {"datasetType", "standard"}, {"chunkIndex", 0}};
}

TEST(E2RecordingName, WholeTextOfEightDigitsUnderscoreSixDigits) {
    EXPECT_TRUE(is_recording_name("20240501_093015"));
    // Besides wrong lengths and separators, the list holds a full-width digit two, which Unicode
    // counts as a digit but the rule does not, and a trailing newline, which some pattern matchers
    // let slip past an end anchor. The full-width literal is split in two because the hex escape
    // would otherwise swallow the digits after it.
    for (const char* bad : {"20240501_0930151", "20240501_093015 ", " 20240501_093015", "2024050_1093015",
                            "20240501-093015", "20240501_09301a", "",
                            "\xef\xbc\x92"
                            "0240501_093015",
                            "20240501_093015\n"}) {
        EXPECT_FALSE(is_recording_name(bad)) << bad;
    }
}

TEST(E2RecordingName, NativeOrderIsCodePointOrderAndLocalFilesAddMetadata) {
    EXPECT_TRUE(std::is_sorted(NATIVE_FILES.begin(), NATIVE_FILES.end()));
    // This form of std::equal reads as many entries from LOCAL_FILES as NATIVE_FILES holds, so it
    // relies on LOCAL_FILES being at least that long. The extra entry goes last and is not sorted
    // in: "metadata.json" would otherwise come before "metainfo.json".
    EXPECT_TRUE(std::equal(NATIVE_FILES.begin(), NATIVE_FILES.end(), LOCAL_FILES.begin()));
    EXPECT_EQ(LOCAL_FILES.back(), "metadata.json");
}

TEST(E2CreatedAt, FirstDataRowExposureTruncatedToMilliseconds) {
    const std::string header = "frame_timestamp_us,exposure_start_utc_ns";
    // The fraction is cut, never rounded: 250.999999 ms stays .250, and 999999 ns after the epoch
    // is still .000. Zero is a valid time, and the last case is the largest signed 64-bit value.
    struct Case {
        std::string csv;
        std::string expected;
    } cases[] = {
        {camera_csv({"1,1714555815250999999", "2,1714555816000000000"}, header), "2024-05-01T09:30:15.250Z"},
        {camera_csv({"1,0"}, header), "1970-01-01T00:00:00.000Z"},
        {camera_csv({"1,999999"}, header), "1970-01-01T00:00:00.000Z"},
        // quoted header and value, blanks around the number, blank lines before the first data row
        {"frame,\"exposure_start_utc_ns\"\r\n\r\n\n1,\" 1714555815250999999 \"\r\n",
         "2024-05-01T09:30:15.250Z"},
        // the column is found by name wherever it stands; a quoted field may hold commas and doubled quotes
        {"\"a,\"\"b\"\"\",exposure_start_utc_ns,c\nx,1714555815001000000,y\n", "2024-05-01T09:30:15.001Z"},
        {camera_csv({"1,9223372036854775807"}, header), "2262-04-11T23:47:16.854Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(created_at(c.csv), c.expected) << c.csv;
}

TEST(E2CreatedAt, UnreadableTimeFailsWithTheTimeMessage) {
    const std::string header = "frame_timestamp_us,exposure_start_utc_ns";
    // Only plain decimal digits count as a time, so exponent and hex forms fail, and so does a
    // negative value although zero is accepted. A missing column, row or cell ends in the same
    // message as a malformed number.
    const std::string cases[] = {
        camera_csv({"1,-1"}, header),
        camera_csv({"1,1714555815250999999"}, "frame_timestamp_us,exposure_start"),  // no such column
        camera_csv({}, header),                                                      // header only
        camera_csv({"1"}, header),                                                   // value missing
        camera_csv({"1,"}, header),
        camera_csv({"1,1.7e18"}, header),
        camera_csv({"1,0x10"}, header),
        camera_csv({"1,99999999999999999999"}, header),  // past any calendar
        "",
    };
    for (const auto& csv : cases) EXPECT_EQ(failure_of([&] { created_at(csv); }), TIME_MESSAGE) << csv;
}

TEST(E2UnitId, DerivedFromSiteTimeSerialAndFolder) {
    // The time goes into the id without its dashes, colons and dot, and the eight-character ending
    // depends on serial and folder. In the inequality below, both pairs join to the same text,
    // E2SN000120240501_093015, and site and time are equal, so only a separator inside the hashed
    // input can tell them apart.
    EXPECT_EQ(unit_id("site_demo", "2024-05-01T09:30:15.250Z", "E2SN0001", "20240501_093015"),
              "unit_site_demo_20240501T093015250Z_FW39XE2Z");
    // A serial outside ASCII is hashed as UTF-8 (value computed with Python's hashlib).
    EXPECT_EQ(unit_id("site_demo", "2024-05-01T09:30:15.250Z", "E2-東京-第１号", "20240501_093015"),
              "unit_site_demo_20240501T093015250Z_Q8VX207J");
    // The serial and the folder are separated, so moving characters between them changes the id.
    EXPECT_NE(unit_id("s", "2024-05-01T09:30:15.250Z", "E2SN00012", "0240501_093015"),
              unit_id("s", "2024-05-01T09:30:15.250Z", "E2SN0001", "20240501_093015"));
    EXPECT_TRUE(is_unit_id(unit_id("a", "1970-01-01T00:00:00.000Z", "x", "19700101_000000")));
}

TEST(E2UnitId, InvalidSiteIdIsRefused) {
    // An underscore inside the id is fine, as in site_demo, but not at the start. Upper case,
    // spaces, an empty id and letters outside ASCII are refused too.
    for (const char* site : {"Local", "-site", "_site", "", "site id", "s\xc3\xa9"}) {
        EXPECT_EQ(
            failure_of([&] { unit_id(site, "2024-05-01T09:30:15.250Z", "E2SN0001", "20240501_093015"); }),
            "事業所の設定に誤りがあります。管理者に確認してください。")
            << site;
    }
}

TEST(E2Duration, LastMinusFirstFrameInMillisecondsOrZero) {
    // One unreadable first cell makes the whole duration 0, even in the middle row, where last
    // minus first would still give 4 ms. Unlike created_at, nothing is thrown. The widest case
    // spans 18446744073709551615 us, which does not fit a signed 64-bit integer, so a plain signed
    // subtraction would overflow.
    struct Case {
        std::string csv;
        std::int64_t expected;
    } cases[] = {
        {camera_csv({"1700000000000000000", "1700000001000000000"}), 1000000},
        {EXAMPLE_CSV, 2966},
        {camera_csv({"1700000000000000000", "", "1700000001000000000", ""}), 1000000},  // blank rows skipped
        {camera_csv({"1700000000000000000"}), 0},                                       // one row
        {camera_csv({"5000", "4000"}), 0},                                              // last before first
        {camera_csv({"1000", "x", "5000"}), 0},   // a cell not an integer
        {camera_csv({"1000", ",5", "5000"}), 0},  // an empty first cell
        {camera_csv({"-9223372036854775808", "9223372036854775807"}), 18446744073709551},
        {camera_csv({}), 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(duration_ms(c.csv), c.expected) << c.csv;
}

TEST(E2Identity, ComposesTheMetadataOfTheWorkedExample) {
    const auto made = identity(example_source(), EXAMPLE_CSV, "site_demo", "20240501_093015");
    EXPECT_EQ(made.name, "20240501_093015");
    EXPECT_EQ(made.unit_id, "unit_site_demo_20240501T093015250Z_FW39XE2Z");
    EXPECT_EQ(made.metadata["unit_id"], made.unit_id);
    EXPECT_EQ(made.metadata["created_at"], "2024-05-01T09:30:15.250Z");
    EXPECT_EQ(made.metadata["actual_duration_ms"], 2966);
    // Without a transport argument the key is left out altogether, not written as null as absent
    // device values are.
    EXPECT_FALSE(made.metadata["source"].contains("transport"));
    // Key order is part of the contract, because metadata.json is compared byte for byte.
    std::vector<std::string> keys;
    for (auto it = made.metadata.begin(); it != made.metadata.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"schema", "unit_id", "site_id", "created_at", "actual_duration_ms",
                                        "preview_file", "preview_audio_file", "files", "source"}));

    // Absent device values become null; the same recording over Wi-Fi has the same unit id.
    Json bare{{"deviceSn", "E2SN0001"}, {"sessionId", "20240501_093015"}};
    const auto wifi = identity(bare, EXAMPLE_CSV, "site_demo", "20240501_093015", "wifi");
    EXPECT_EQ(wifi.unit_id, made.unit_id);
    EXPECT_TRUE(wifi.metadata["source"]["dataset_type"].is_null());
    EXPECT_TRUE(wifi.metadata["source"]["chunk_index"].is_null());
    EXPECT_EQ(wifi.metadata["source"]["transport"], "wifi");
}

TEST(E2Identity, DeviceDescriptionMustMatchTheFolder) {
    // The limit of 128 counts characters, not bytes: 384 bytes of Japanese text pass, while 129
    // ASCII letters are refused below.
    const std::string long_serial(128, 'S');
    std::string japanese_serial;
    for (int i = 0; i < 128; ++i) japanese_serial += "号";  // 128 characters, 384 bytes
    EXPECT_NO_THROW(identity(example_source(long_serial), EXAMPLE_CSV, "s", "20240501_093015"));
    EXPECT_NO_THROW(identity(example_source(japanese_serial), EXAMPLE_CSV, "s", "20240501_093015"));

    const Json refused[] = {
        example_source(long_serial + "S"),
        example_source(""),
        Json{{"deviceSn", 1234}, {"sessionId", "20240501_093015"}},
        Json{{"sessionId", "20240501_093015"}},
        example_source("E2SN0001", "20240501_093016"),
        example_source("E2SN0001", "20240501_093015 "),
        Json{{"deviceSn", "E2SN0001"}},
        Json::array({"E2SN0001", "20240501_093015"}),
        Json("E2SN0001"),
    };
    for (const auto& source : refused) {
        EXPECT_EQ(failure_of([&] { identity(source, EXAMPLE_CSV, "s", "20240501_093015"); }),
                  MISMATCH_MESSAGE)
            << source.dump();
        // The last argument replaces the mismatch text for the same set of checks. nullopt fills
        // the transport position, so the metadata stays in its form without that key.
        EXPECT_EQ(failure_of([&] {
                      identity(source, EXAMPLE_CSV, "s", "20240501_093015", std::nullopt,
                               USB_MISMATCH_MESSAGE);
                  }),
                  USB_MISMATCH_MESSAGE);
    }
    // The description is checked first, then the time, then the site.
    EXPECT_EQ(failure_of([&] { identity(example_source(), "frame\n1\n", "Bad", "20240501_093015"); }),
              TIME_MESSAGE);
    // The site is just as bad as in the previous check, but the time is now readable, so the site
    // message gets its turn.
    EXPECT_EQ(failure_of([&] { identity(example_source(), EXAMPLE_CSV, "Bad", "20240501_093015"); }),
              "事業所の設定に誤りがあります。管理者に確認してください。");
}

// metainfo.json with a Japanese serial, nested datasetType values of every kind and integers beyond 64 bits,
// as the device wrote it.
const std::string REFERENCE_SOURCE =
    R"json({"firmware": "2.3.1", "deviceSn": "E2-東京-第１号", "datasetType": {"種類": "検品", "levels": [1, 2.5, 1e16, -98765432109876543210, 0.0001, -0.0, {"z": null, "a": true, "b": false}], "empty": {}, "none": [], "text": "引用\"と\\と\n改行\t\u0001\u001f"}, "sessionId": "20240501_093015", "chunkIndex": 123456789012345678901234567890, "cameras": 2})json";

// json.dumps(metadata, indent=2, ensure_ascii=False) + "\n" for the USB form of that recording.
const std::string REFERENCE_USB = R"json({
  "schema": "merovane.e2.raw.v1",
  "unit_id": "unit_site_demo_20240501T093015250Z_Q8VX207J",
  "site_id": "site_demo",
  "created_at": "2024-05-01T09:30:15.250Z",
  "actual_duration_ms": 2966,
  "preview_file": "Camera0/video.mp4",
  "preview_audio_file": "Audio/audio.mp4",
  "files": [
    "Audio/audio.mp4",
    "Audio/metainfo.csv",
    "Camera0/camera_params.json",
    "Camera0/metainfo.csv",
    "Camera0/video.mp4",
    "Camera1/camera_params.json",
    "Camera1/metainfo.csv",
    "Camera1/video.mp4",
    "Sensors/accel.csv",
    "Sensors/gyro.csv",
    "Sensors/imu_calibration.json",
    "Sensors/mag.csv",
    "id.txt",
    "metainfo.json",
    "metadata.json"
  ],
  "source": {
    "device": "tobi-e2",
    "device_serial": "E2-東京-第１号",
    "recording_name": "20240501_093015",
    "dataset_type": {
      "種類": "検品",
      "levels": [
        1,
        2.5,
        1e+16,
        -98765432109876543210,
        0.0001,
        -0.0,
        {
          "z": null,
          "a": true,
          "b": false
        }
      ],
      "empty": {},
      "none": [],
      "text": "引用\"と\\と\n改行\t\u0001\u001f"
    },
    "chunk_index": 123456789012345678901234567890,
    "time_basis": "camera0-exposure-start-utc-ns"
  }
}
)json";
// SHA-256 of the same serialisation of the Wi-Fi form (with "transport": "wifi").
const std::string REFERENCE_WIFI_SHA256 = "0879704011569363214d9554511970a1c50e1d624499c0fecc5f3187fe222ea8";

TEST(E2MetadataBytes, ByteIdenticalToTheReferenceSerialisation) {
    // Integers such as 123456789012345678901234567890 must survive parsing digit for digit; going
    // through a 64-bit integer or a double would change the output.
    const Json source = json_text::parse_strict(REFERENCE_SOURCE, 1 << 20);
    const auto usb =
        identity(source, EXAMPLE_CSV, "site_demo", "20240501_093015", std::nullopt, USB_MISMATCH_MESSAGE);
    EXPECT_EQ(metadata_bytes(usb.metadata), REFERENCE_USB);
    const auto wifi = identity(source, EXAMPLE_CSV, "site_demo", "20240501_093015", "wifi");
    EXPECT_EQ(sha256_hex(metadata_bytes(wifi.metadata)), REFERENCE_WIFI_SHA256);
    EXPECT_EQ(wifi.unit_id, usb.unit_id);
}

TEST(E2LocalExpected, NativeValuesPlusTheDigestOfTheWrittenMetadata) {
    const auto made = identity(example_source(), EXAMPLE_CSV, "site_demo", "20240501_093015");
    std::map<std::string, std::string> native;
    // Hashing the path instead of any file content is enough, since local_expected passes these
    // digests through unchanged.
    for (auto file : NATIVE_FILES) native[std::string(file)] = sha256_hex(file);
    const auto expected = local_expected(native, made.metadata);
    // ASSERT stops the test here on a wrong count, before the lookups with at() could throw.
    ASSERT_EQ(expected.size(), LOCAL_FILES.size());
    for (auto file : NATIVE_FILES) EXPECT_EQ(expected.at(std::string(file)), sha256_hex(file));
    // The digest covers the exact bytes metadata_bytes produces, so any change to that
    // serialisation changes the expected value as well.
    EXPECT_EQ(expected.at("metadata.json"), sha256_hex(metadata_bytes(made.metadata)));

    // An incomplete set of native digests is reported as std::invalid_argument, not as an
    // ImportFailure with a message for the user.
    native.erase("id.txt");
    EXPECT_THROW(local_expected(native, made.metadata), std::invalid_argument);
}

}  // namespace
}  // namespace merovane::e2
