#include "diagnostics/media_check.h"

#include <QApplication>
#include <QAudioDevice>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QMediaDevices>
#include <QMetaEnum>
#include <QSysInfo>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "core/json_text.h"
#include "desktop/video_preview.h"
#include "e2/e2_recording.h"
#include "platform/fs.h"
#include "platform/os.h"
#include "storage/library.h"

namespace merovane::diagnostics {

namespace {

namespace fs = std::filesystem;

constexpr const char* UNAVAILABLE_FILE = "The selected local media file is unavailable.";
constexpr const char* BACKEND_UNAVAILABLE = "The multimedia backend is unavailable.";
constexpr const char* NOTHING_DECODED = "No decoded video frame and audio buffer within 15 seconds";
constexpr const char* USAGE =
    "usage: merovane-import --check-media FILE\n"
    "Plays FILE through the preview and reports whether picture and sound were decoded.\n";
constexpr std::size_t MAX_TRANSITIONS = 80;
constexpr std::size_t FIRST_MESSAGES = 40;
constexpr std::size_t LAST_MESSAGES = 160;
constexpr int MESSAGE_TEXT_LIMIT = 4000;
constexpr const char* ENVIRONMENT[] = {"QT_MEDIA_BACKEND", "QT_QPA_PLATFORM",
                                       "QT_FFMPEG_DECODING_HW_DEVICE_TYPES",
                                       "QT_DISABLE_HW_TEXTURES_CONVERSION", "QSG_RHI_BACKEND"};

// Stage lines help find where a packaged program stops on Windows; elsewhere a debugger does that better.
void stage(const char* name) {
    if constexpr (platform::CURRENT_OS != platform::Os::windows) return;
    const double at =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    const Json line = {{"stage", name}, {"at", at}};
    std::fputs((line.dump(-1, ' ', true) + "\n").c_str(), stdout);
    std::fflush(stdout);
}

double round3(double seconds) {
    return std::round(seconds * 1000.0) / 1000.0;
}

// Qt's log, kept for the report: the first entries (start-up and plug-in loading) and the latest ones.
// Qt and the back-end's threads log concurrently, so every access holds the mutex.
struct MessageLog {
    std::mutex mutex;
    QElapsedTimer clock;
    Json first = Json::array();
    std::deque<Json> last;
};
MessageLog* g_log = nullptr;
QtMessageHandler g_previous_handler = nullptr;

const char* message_kind(QtMsgType type) {
    switch (type) {
        case QtDebugMsg:
            return "QtDebugMsg";
        case QtInfoMsg:
            return "QtInfoMsg";
        case QtWarningMsg:
            return "QtWarningMsg";
        case QtCriticalMsg:
            return "QtCriticalMsg";
        case QtFatalMsg:
            return "QtFatalMsg";
    }
    return "QtDebugMsg";
}

void record_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (!g_log) return;
    std::lock_guard lock(g_log->mutex);
    Json entry = {{"at_seconds", round3(g_log->clock.nsecsElapsed() / 1e9)},
                  {"kind", message_kind(type)},
                  {"category", context.category ? context.category : ""},
                  {"text", text.left(MESSAGE_TEXT_LIMIT).toStdString()}};
    if (g_log->first.size() < FIRST_MESSAGES) {
        g_log->first.push_back(std::move(entry));
    } else {
        g_log->last.push_back(std::move(entry));
        if (g_log->last.size() > LAST_MESSAGES) g_log->last.pop_front();
    }
}

template <typename E>
std::string enum_name(E value) {
    const char* key = QMetaEnum::fromType<E>().valueToKey(static_cast<int>(value));
    return key ? key : std::to_string(static_cast<int>(value));
}

Json player_snapshot(const VideoPreview& preview, const QMediaPlayer& player) {
    return {{"available", player.isAvailable()},
            {"error", enum_name(player.error())},
            {"error_string", player.errorString().toStdString()},
            {"media_status", enum_name(player.mediaStatus())},
            {"playback_state", enum_name(player.playbackState())},
            {"duration_ms", player.duration()},
            {"position_ms", player.position()},
            {"buffer_progress", player.bufferProgress()},
            {"has_audio", player.hasAudio()},
            {"has_video", player.hasVideo()},
            {"source", player.source().toString().toStdString()},
            {"preview_message", preview.message()->text().toStdString()}};
}

Json environment() {
    Json values = Json::object();
    for (const char* name : ENVIRONMENT) {
        if (qEnvironmentVariableIsSet(name)) {
            values[name] = qEnvironmentVariable(name).toStdString();
        } else {
            values[name] = nullptr;
        }
    }
    return values;
}

std::string platform_name() {
    if constexpr (platform::CURRENT_OS == platform::Os::windows) return "win32";
    if constexpr (platform::CURRENT_OS == platform::Os::mac) return "darwin";
    return QSysInfo::kernelType().toStdString();
}

std::optional<fs::path> parse(const std::vector<std::string>& args) {
    if (args.size() != 1 || args[0].empty() || args[0].rfind("--", 0) == 0) return std::nullopt;
    std::string text = args[0];
    if (text == "~" || text.rfind("~/", 0) == 0) {
        const std::string home = qEnvironmentVariable("HOME").toStdString();
        if (!home.empty()) text = home + text.substr(1);
    }
    return fs::u8path(text);
}

bool regular_file(const fs::path& path) {
    try {
        std::error_code ec;
        return !platform::is_link(path) && fs::is_regular_file(path, ec);
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

// The sound that belongs to a video stored without sound, found the way the preview finds it: a recording
// folder (the video's folder or the one above it) whose metadata names this video as its preview and a
// separate preview sound; else the E2 card's own layout, where a camera's "video.mp4" and the recording's
// "Audio/audio.mp4" share one recording folder. Anything that does not read cleanly finds nothing.
std::optional<fs::path> separate_audio_for(const fs::path& video) {
    for (const fs::path& folder : {video.parent_path(), video.parent_path().parent_path()}) {
        try {
            if (!regular_file(folder / "metadata.json")) continue;
            const Recording recording = read_recording(folder);
            if (same_file(recording.preview_path, video)) return recording.preview_audio_path;
        } catch (...) {
            // not a readable recording folder: the card layout below may still apply
        }
    }
    const fs::path folder = video.parent_path().parent_path();
    for (std::string_view name : e2::NATIVE_FILES) {
        if (!name.ends_with("/video.mp4") || !same_file(folder / fs::u8path(name), video)) continue;
        const fs::path audio = folder / fs::u8path(e2::PREVIEW_AUDIO_FILE);
        if (regular_file(audio)) return audio;
    }
    return std::nullopt;
}

}  // namespace

int media_check_main(const std::vector<std::string>& args) {
    const std::optional<fs::path> file = parse(args);
    if (!file) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    stage("start");
    if (!regular_file(*file)) {
        const Json line = {{"ok", false}, {"error", UNAVAILABLE_FILE}};
        std::fputs((line.dump(-1, ' ', true) + "\n").c_str(), stdout);
        std::fflush(stdout);
        return 1;
    }
    std::error_code ec;
    const fs::path resolved = fs::absolute(*file, ec).lexically_normal();
    const auto file_bytes = fs::file_size(resolved, ec);
    const std::optional<fs::path> separate_audio = separate_audio_for(resolved);

    if (!qEnvironmentVariableIsSet("QT_DEBUG_PLUGINS")) qputenv("QT_DEBUG_PLUGINS", "1");
    if (!qEnvironmentVariableIsSet("QT_FFMPEG_DEBUG")) qputenv("QT_FFMPEG_DEBUG", "1");
    QLoggingCategory::setFilterRules("qt.multimedia.*=true\nqt.core.plugin.*=true");
    MessageLog log;
    log.clock.start();
    g_log = &log;
    g_previous_handler = qInstallMessageHandler(record_message);

    static int argc = 1;
    static char name[] = "merovane-import";
    static char* argv[] = {name, nullptr};
    std::optional<QApplication> app;
    if (!QCoreApplication::instance()) app.emplace(argc, argv);
    stage("application");

    int video_frames = 0;
    int audio_buffers = 0;
    int status = 1;
    std::string error;
    bool finished = false;
    bool success_scheduled = false;
    Json transitions = Json::array();
    Json state;
    Json separate_state;  // null unless the video's sound is a separate file
    const auto at = [&] { return round3(log.clock.nsecsElapsed() / 1e9); };
    const auto transition = [&](const char* event, Json value) {
        if (transitions.size() < MAX_TRANSITIONS) {
            transitions.push_back({{"at_seconds", at()}, {"event", event}, {"value", std::move(value)}});
        }
    };

    auto* preview = new VideoPreview;
    stage("preview");
    preview->resize(640, 430);
    preview->setWindowTitle("Merovane media check");
    preview->set_muted(true);
    QMediaPlayer* player = preview->player();
    // The player that carries the sound: the separate audio player for a video stored without sound.
    QMediaPlayer* sound = separate_audio ? preview->audio_player() : player;

    // Qt 6.4 offers no tap on a player's decoded sound (see the decision record on proving sound). A player
    // reports a sound track only once its decoder hands out decoded sound, and it can play only after its
    // audio output (a real output device) took the first decoded buffer. So every advance of the sound
    // player's position while it plays a sound track, with an output device present, counts as one audio
    // buffer. Without a sound server (no output device) or without a sound track none is ever counted.
    QEventLoop loop;
    const auto finish = [&](int result, const std::string& reason) {
        if (finished) return;
        finished = true;
        status = result;
        error = reason;
        state = player_snapshot(*preview, *player);
        if (separate_audio) {
            separate_state = player_snapshot(*preview, *preview->audio_player());
            separate_state["path"] = QString::fromStdU16String(separate_audio->u16string()).toStdString();
        }
        stage("finish-before-clear");
        preview->clear();
        stage("finish-after-clear");
        preview->close();
        stage("finish-after-close");
        loop.exit(status);
    };
    const auto check_done = [&] {
        if (video_frames >= 1 && audio_buffers >= 1 && !success_scheduled) {
            success_scheduled = true;
            QTimer::singleShot(0, &loop, [&] { finish(0, ""); });
        }
    };

    QObject::connect(preview->video()->videoSink(), &QVideoSink::videoFrameChanged, &loop,
                     [&](const QVideoFrame& frame) {
                         if (!frame.isValid()) return;
                         if (++video_frames == 1) stage("video-frame");
                         check_done();
                     });
    qint64 last_audio_position = 0;
    const auto count_audio = [&] {
        if (finished || !sound->hasAudio() || sound->playbackState() != QMediaPlayer::PlayingState) return;
        if (QMediaDevices::audioOutputs().isEmpty()) return;
        const qint64 position = sound->position();
        if (position <= last_audio_position) return;
        last_audio_position = position;
        if (++audio_buffers == 1) stage("audio-buffer");
        check_done();
    };
    QObject::connect(player, &QMediaPlayer::mediaStatusChanged, &loop,
                     [&](QMediaPlayer::MediaStatus s) { transition("media_status", enum_name(s)); });
    QObject::connect(player, &QMediaPlayer::playbackStateChanged, &loop, [&](QMediaPlayer::PlaybackState s) {
        transition("playback_state", enum_name(s));
        count_audio();
    });
    QObject::connect(sound, &QMediaPlayer::playbackStateChanged, &loop, [&] { count_audio(); });
    QObject::connect(sound, &QMediaPlayer::hasAudioChanged, &loop, [&](bool) { count_audio(); });
    QObject::connect(sound, &QMediaPlayer::positionChanged, &loop, [&](qint64) { count_audio(); });
    // The separate sound player reports its position only when asked; ask as often as the player itself.
    QTimer sound_poll;
    if (separate_audio) {
        QObject::connect(&sound_poll, &QTimer::timeout, &loop, [&] { count_audio(); });
        sound_poll.start(100);
        QObject::connect(sound, &QMediaPlayer::errorOccurred, &loop,
                         [&](QMediaPlayer::Error e, const QString& text) {
                             if (e == QMediaPlayer::NoError) return;
                             finish(1, text.isEmpty() ? enum_name(e) : text.toStdString());
                         });
    }
    QObject::connect(player, &QMediaPlayer::durationChanged, &loop,
                     [&](qint64 duration) { transition("duration_ms", duration); });
    // The preview opens a video that failed before its first picture once more (a busy start can cost the
    // picture); the check follows the preview's verdict, which has been given when its controls are off.
    QObject::connect(player, &QMediaPlayer::errorOccurred, &loop,
                     [&](QMediaPlayer::Error e, const QString& text) {
                         if (e == QMediaPlayer::NoError) return;
                         const std::string detail = text.isEmpty() ? enum_name(e) : text.toStdString();
                         QTimer::singleShot(0, &loop, [&, detail] {
                             if (!preview->controls_enabled()) finish(1, detail);
                         });
                     });

    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] { finish(1, NOTHING_DECODED); });

    preview->show();
    stage("before-load");
    preview->load(resolved, separate_audio);
    stage("after-load");
    QTimer::singleShot(0, &loop, [&] {
        if (finished) return;
        if (!player->isAvailable() || player->error() != QMediaPlayer::NoError) {
            const QString text = player->errorString();
            finish(1, text.isEmpty() ? BACKEND_UNAVAILABLE : text.toStdString());
            return;
        }
        deadline.start(MEDIA_CHECK_DEADLINE_MS);
        stage("before-playback");
        preview->toggle_playback();
        stage("after-playback");
    });
    loop.exec();
    stage("after-event-loop");

    Json devices = Json::array();
    for (const QAudioDevice& device : QMediaDevices::audioOutputs()) {
        devices.push_back(device.description().toStdString());
    }
    Json messages = log.first;
    for (Json& entry : log.last) messages.push_back(std::move(entry));
    const Json diagnostic = {{"qt_version", qVersion()},
                             {"platform", platform_name()},
                             {"audio_output_devices", std::move(devices)},
                             {"file_bytes", file_bytes == static_cast<std::uintmax_t>(-1) ? 0 : file_bytes},
                             {"state", std::move(state)},
                             {"transitions", std::move(transitions)},
                             {"qt_messages", std::move(messages)},
                             {"environment", environment()},
                             {"separate_audio", std::move(separate_state)}};
    QLoggingCategory::setFilterRules(
        "qt.multimedia.*.debug=false\nqt.core.plugin.*.debug=false\nqt.core.library.debug=false");
    qInstallMessageHandler(g_previous_handler);
    g_log = nullptr;
    delete preview;

    const Json report = {{"video_frames", video_frames},
                         {"audio_buffers", audio_buffers},
                         {"ok", status == 0},
                         {"error", error},
                         {"diagnostic", diagnostic}};
    std::fputs((report.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n").c_str(), stdout);
    std::fflush(stdout);
    return status;
}

}  // namespace merovane::diagnostics
