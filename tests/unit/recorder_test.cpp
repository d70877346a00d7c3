#include "encoder/recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/paths.h"
#include "encoder/config.h"
#include "encoder/log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/os.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace encoder {
namespace {

using Clock = std::chrono::system_clock;
using testing_support::eventually;
using testing_support::slurp;
using testing_support::TempDir;

// An MPEG-1 layer III frame at 128 kbps and 44.1 kHz: 417 bytes, 418 padded.
// The payload is random, so it holds false frame syncs now and then, as
// real audio does.
std::string frame(std::mt19937& rng, bool padded) {
  std::string f = {'\xFF', '\xFB', padded ? '\x92' : '\x90', '\x64'};
  const std::size_t len = padded ? 418 : 417;
  std::uniform_int_distribution<int> byte(0, 255);
  while (f.size() < len) f += static_cast<char>(byte(rng));
  return f;
}

// An ID3v2 tag as the encoder writes before its first frame.
std::string id3Tag() {
  using namespace std::string_literals;
  return "ID3\x04\x00\x00\x00\x00\x00\x14"s + "TSSE\x00\x00\x00\x0A\x00\x00\x03Lavf59.27"s;
}

std::string stream(std::size_t frames, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s;
  for (std::size_t i = 0; i < frames; ++i) s += frame(rng, i % 3 == 0);
  return s;
}

// Whether `data` is whole frames from its first byte to its last.
bool wholeFrames(std::string_view data) {
  std::size_t at = 0;
  while (at + 4 <= data.size()) {
    const std::size_t len =
        mp3FrameLength(reinterpret_cast<const unsigned char*>(data.data() + at));
    if (len == 0) return false;
    at += len;
  }
  return at == data.size();
}

// The start of the local hour after `t`.
Clock::time_point nextLocalHour(Clock::time_point t) {
  const auto s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const platform::CivilTime c = platform::localCivil(s);
  return Clock::time_point(std::chrono::seconds(s + 3600 - c.minute * 60 - c.second));
}

std::string nameAt(Clock::time_point t, std::string_view ext) {
  const auto s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const platform::CivilTime c = platform::localCivil(s);
  return recordingName({c.year, c.month, c.day, c.hour}) + std::string(ext);
}

// The recorder's files in `dir`, by name.
std::map<std::string, std::string> filesIn(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;  // not made yet: none
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.is_regular_file()) out[pathToUtf8(e.path().filename())] = slurp(e.path());
  return out;
}

// A clock the test moves.
struct TestClock {
  std::atomic<std::int64_t> ms{0};
  void set(Clock::time_point t) {
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
  void advance(std::chrono::milliseconds d) { ms += d.count(); }
  std::function<Clock::time_point()> fn() {
    return [this] { return Clock::time_point(std::chrono::milliseconds(ms.load())); };
  }
};

struct Space {
  std::atomic<std::uint64_t> free{500ull << 30};
  std::atomic<std::uint64_t> total{1000ull << 30};
  std::function<std::optional<DiskSpace>(const std::filesystem::path&)> fn() {
    return [this](const std::filesystem::path&) {
      return std::optional<DiskSpace>(DiskSpace{free.load(), total.load()});
    };
  }
};

class RecorderTest : public ::testing::Test {
 protected:
  RecorderTiming timing() {
    RecorderTiming t;
    t.now = clock.fn();
    t.space = space.fn();
    t.flush = std::chrono::milliseconds(10);
    t.recheck = std::chrono::milliseconds(10);
    return t;
  }
  RecorderSettings settings(std::filesystem::path folder = {}) {
    return {true, folder.empty() ? tmp.path() / "rec" : folder, 42};
  }
  // Hands `data` over in pieces of `piece` bytes, as the pipe reader does.
  static void feed(Recorder& r, std::string_view data, std::size_t piece) {
    for (std::size_t at = 0; at < data.size(); at += piece)
      r.write(data.data() + at, std::min(piece, data.size() - at));
  }

  TempDir tmp;
  TestClock clock;
  Space space;
};

TEST(Mp3Frames, HeadersAndTheirLengths) {
  struct Case {
    unsigned char h[4];
    std::size_t len;
  } cases[] = {
      {{0xFF, 0xFB, 0x90, 0x64}, 417},  // MPEG-1 128 kbps 44.1 kHz
      {{0xFF, 0xFB, 0x92, 0x64}, 418},  // padded
      {{0xFF, 0xFA, 0xE4, 0x00}, 960},  // with CRC, 320 kbps 48 kHz
      {{0xFF, 0xF3, 0x84, 0x00}, 192},  // MPEG-2 64 kbps 24 kHz
      {{0xFF, 0xE3, 0x18, 0x00}, 72},   // MPEG-2.5 8 kbps 8 kHz
      {{0xFF, 0xEB, 0x90, 0x64}, 0},    // reserved version
      {{0xFF, 0xFD, 0x90, 0x64}, 0},    // layer II
      {{0xFF, 0xFF, 0x90, 0x64}, 0},    // layer I
      {{0xFF, 0xFB, 0x00, 0x64}, 0},    // free bitrate
      {{0xFF, 0xFB, 0xF0, 0x64}, 0},    // bad bitrate
      {{0xFF, 0xFB, 0x9C, 0x64}, 0},    // reserved sample rate
      {{0xFF, 0x1B, 0x90, 0x64}, 0},    // 8 sync bits only
      {{0x49, 0x44, 0x33, 0x04}, 0},    // "ID3"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.h[1]) << " " << int(c.h[2]));
    EXPECT_EQ(mp3FrameLength(c.h), c.len);
  }
}

TEST(RecordingNames, OnlyTheRecordersOwnPattern) {
  EXPECT_EQ(recordingName({2027, 1, 2, 14}), "2027-01-02 14h");
  EXPECT_EQ(parseRecordingName("2027-01-02 14h.mp3"), (RecordingHour{2027, 1, 2, 14}));
  EXPECT_EQ(parseRecordingName("2027-01-02 00h.txt"), (RecordingHour{2027, 1, 2, 0}));
  for (const char* other :
       {"2027-01-02 14h.MP3", "2027-01-02 14h.mp3.bak", "x2027-01-02 14h.mp3", "2027-01-02 4h.mp3",
        "2027-01-02 24h.mp3", "2027-13-02 14h.mp3", "2027-01-00 14h.mp3", "2027-01-02_14h.mp3",
        "2027-01-02 14h.wav", "2027-01-02 14H.mp3", "notes.txt", "", "2027-01-0a 14h.mp3"})
    EXPECT_FALSE(parseRecordingName(other)) << other;
}

// The boundary falls inside a piece and inside a frame: the old hour's file
// takes the bytes up to the next frame header, the new one starts with it,
// and nothing is lost or doubled.
TEST_F(RecorderTest, AnHourEndsAtTheFirstFrameHeaderAfterIt) {
  const Clock::time_point boundary = nextLocalHour(Clock::now());
  const std::string data = id3Tag() + stream(400);
  clock.set(boundary - std::chrono::seconds(2));
  {
    auto r = Recorder::start(settings(), timing());
    const std::size_t cut = data.size() / 2 + 123;
    feed(*r, std::string_view(data).substr(0, cut), 1000);
    clock.set(boundary + std::chrono::milliseconds(300));
    feed(*r, std::string_view(data).substr(cut), 1000);
    r->close();
  }
  auto files = filesIn(tmp.path() / "rec");
  const std::string before = nameAt(boundary - std::chrono::seconds(2), ".mp3");
  const std::string after = nameAt(boundary + std::chrono::seconds(1), ".mp3");
  ASSERT_EQ(files.size(), 2u);
  ASSERT_TRUE(files.count(before) && files.count(after));
  EXPECT_EQ(files[before] + files[after], data);
  EXPECT_EQ(files[before].rfind(id3Tag(), 0), 0u) << "the first file starts as the stream does";
  EXPECT_TRUE(wholeFrames(std::string_view(files[before]).substr(id3Tag().size())));
  EXPECT_TRUE(wholeFrames(files[after]));
  EXPECT_GT(files[after].size(), data.size() / 2 - 1000);
}

// A recorder started again within the hour (a new stream session) goes on in
// the hour's file at a frame: the encoder's new tag, and anything before the
// first frame, stay out.
TEST_F(RecorderTest, AStreamStartedAgainWithinTheHourGoesOnAtAFrame) {
  clock.set(nextLocalHour(Clock::now()) + std::chrono::minutes(5));
  const std::string first = id3Tag() + stream(50, 1);
  const std::string second = stream(60, 2);
  for (const std::string& part : {first, id3Tag() + second.substr(100)}) {
    auto r = Recorder::start(settings(), timing());
    feed(*r, part, 700);
    r->close();
  }
  auto files = filesIn(tmp.path() / "rec");
  ASSERT_EQ(files.size(), 1u);
  const std::string& got = files.begin()->second;
  ASSERT_EQ(got.rfind(first, 0), 0u);
  const std::string rest = got.substr(first.size());
  EXPECT_TRUE(wholeFrames(rest));
  EXPECT_EQ(rest, second.substr(second.size() - rest.size()));
  EXPECT_GT(rest.size(), second.size() - 100 - 2 * 418);
}

// The test build's short hour: the recorder's clock runs faster, so the
// files split every few hundred milliseconds, each named by its own hour.
TEST_F(RecorderTest, AShortenedHourSplitsAtFrameHeaders) {
  RecorderTiming t = timing();
  t.now = nullptr;  // the real clock
  t.hour = std::chrono::milliseconds(150);
  const std::string data = stream(600, 3);
  {
    auto r = Recorder::start(settings(), t);
    for (std::size_t at = 0; at < data.size(); at += 2000) {
      r->write(data.data() + at, std::min<std::size_t>(2000, data.size() - at));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r->close();
  }
  auto files = filesIn(tmp.path() / "rec");
  EXPECT_GE(files.size(), 3u);
  std::string joined;
  for (const auto& [name, bytes] : files) {
    EXPECT_TRUE(parseRecordingName(name)) << name;
    EXPECT_TRUE(wholeFrames(bytes)) << name;
    joined += bytes;
  }
  EXPECT_EQ(joined, data);
}

#ifndef _WIN32
// The encoder's own output, split anywhere: every file decodes without a
// word from the decoder.
TEST_F(RecorderTest, RealEncoderOutputSplitsIntoFilesThatDecodeCleanly) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg on PATH";
  const std::filesystem::path source = tmp / "source.mp3";
  const std::string make =
      "ffmpeg -v error -f lavfi -i sine=frequency=440:duration=8 -ac 2 -ar "
      "44100 -c:a libmp3lame -b:a 128k -f mp3 '" +
      source.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string data = slurp(source);
  ASSERT_GT(data.size(), 100000u);
  Clock::time_point at = nextLocalHour(Clock::now()) - std::chrono::minutes(30);
  clock.set(at);
  {
    auto r = Recorder::start(settings(), timing());
    // Four hours go by while the stream runs, each at an odd place.
    for (std::size_t off = 0, piece = 0; off < data.size(); off += 1597, ++piece) {
      if (piece % 21 == 20) clock.advance(std::chrono::minutes(60));
      r->write(data.data() + off, std::min<std::size_t>(1597, data.size() - off));
    }
    r->close();
  }
  auto files = filesIn(tmp.path() / "rec");
  EXPECT_GE(files.size(), 4u);
  std::string joined;
  for (const auto& [name, bytes] : files) {
    joined += bytes;
    const std::filesystem::path p = tmp.path() / "rec" / name;
    const std::string check = "ffmpeg -v error -i '" + p.string() + "' -f null - 2>&1";
    std::string said;
    if (FILE* f = ::popen(check.c_str(), "r")) {
      char buf[256];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) said.append(buf, n);
      ::pclose(f);
    }
    EXPECT_EQ(said, "") << name;
  }
  EXPECT_EQ(joined, data);
}
#endif

TEST_F(RecorderTest, TitlesGoIntoTheirHoursTextFileWithoutControlCharacters) {
  const Clock::time_point hour = nextLocalHour(Clock::now());
  clock.set(hour + std::chrono::minutes(3) + std::chrono::seconds(27));
  auto r = Recorder::start(settings(), timing());
  r->title("Artist - Title");
  r->title(
      "Bad\r\nline\x01\x7F \xC2\x85"
      "end\xE2\x80\xA8! \xC3\xA9");
  clock.set(hour + std::chrono::minutes(61) + std::chrono::seconds(5));
  r->title("Ad break (2 min 0 s)");
  r->close();
  auto clockAt = [](Clock::time_point t) {
    const platform::CivilTime c = platform::localCivil(
        std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", c.hour, c.minute, c.second);
    return std::string(buf);
  };
  const std::filesystem::path dir = tmp.path() / "rec";
  const std::string first = clockAt(hour + std::chrono::minutes(3) + std::chrono::seconds(27));
  EXPECT_EQ(slurp(dir / pathFromUtf8(nameAt(hour, ".txt"))),
            first + " Artist - Title\n" + first + " Badline end! \xC3\xA9\n");
  const Clock::time_point next = hour + std::chrono::minutes(61) + std::chrono::seconds(5);
  EXPECT_EQ(slurp(dir / pathFromUtf8(nameAt(next, ".txt"))),
            clockAt(next) + " Ad break (2 min 0 s)\n");
  EXPECT_EQ(filesIn(dir).size(), 2u) << "no audio file without audio";
}

// Only what the recorder names itself, only in its folder, and only when
// older than the days kept: at the start and again every hour.
TEST_F(RecorderTest, RetentionDeletesOnlyTheRecordersOwnOldFiles) {
  const std::filesystem::path dir = tmp.path() / "rec";
  const Clock::time_point now = nextLocalHour(Clock::now()) + std::chrono::minutes(10);
  clock.set(now);
  std::filesystem::create_directories(dir / "sub");
  std::filesystem::create_directories(dir / "2001-01-01 00h.mp3");  // a folder by that name
  const auto daysAgo = [&](int d, std::string_view ext) {
    return nameAt(now - std::chrono::hours(24 * d), ext);
  };
  const std::string old[] = {daysAgo(3, ".mp3"), daysAgo(3, ".txt"), "2001-01-01 05h.mp3"};
  const std::string kept[] = {daysAgo(1, ".mp3"), daysAgo(1, ".txt"), nameAt(now, ".mp3"),
                              "2001-01-01 05h.mp3.bak", "notes.txt", "2001-01-01 5h.mp3",
                              // another day: on Windows the case alone names the same file
                              "2001-01-02 05h.MP3"};
  for (const auto& n : old)
    ASSERT_TRUE(platform::writeFile(dir / pathFromUtf8(n), "old", 0644).ok());
  for (const auto& n : kept)
    ASSERT_TRUE(platform::writeFile(dir / pathFromUtf8(n), "kept", 0644).ok());
  ASSERT_TRUE(platform::writeFile(dir / "sub" / "2001-01-01 05h.mp3", "sub", 0644).ok());

  RecorderTiming t = timing();
  t.hour = std::chrono::milliseconds(50);  // the hourly look comes often
  RecorderSettings s = settings();
  s.days = 2;
  auto r = Recorder::start(s, t);
  for (const auto& n : old)
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(dir / pathFromUtf8(n)); })) << n;
  // Four of the kept are the recorder's own: 4 bytes each.
  EXPECT_TRUE(eventually([&] { return r->state().Bytes == 3 * 4; })) << r->state().Bytes;
  EXPECT_EQ(r->state().HeldHours, 24);
  // An old file that turns up later goes at the next hourly look.
  ASSERT_TRUE(platform::writeFile(dir / pathFromUtf8(old[0]), "late", 0644).ok());
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(dir / pathFromUtf8(old[0])); }));
  r->close();
  for (const auto& n : kept) EXPECT_TRUE(std::filesystem::exists(dir / pathFromUtf8(n))) << n;
  EXPECT_TRUE(std::filesystem::exists(dir / "sub" / "2001-01-01 05h.mp3"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "2001-01-01 00h.mp3"));
}

// Below 1 GiB, or below 5 % of the disk, the recording pauses (said once in
// the log and in the state) and resumes by itself, at a frame, once there
// is room again.
TEST_F(RecorderTest, ALowDiskPausesTheRecordingUntilThereIsRoomAgain) {
  TempDir logDir;
  openLog(logDir / "encoder.log");
  clock.set(nextLocalHour(Clock::now()) + std::chrono::minutes(5));
  const std::string data = stream(300, 9);
  const std::filesystem::path dir = tmp.path() / "rec";
  auto r = Recorder::start(settings(), timing());
  auto recorded = [&] {
    auto files = filesIn(dir);
    return files.empty() ? std::string() : files.begin()->second;
  };
  feed(*r, std::string_view(data).substr(0, 100 * 417), 1000);
  ASSERT_TRUE(eventually([&] { return recorded().size() >= 100 * 417 - 1000; }));

  struct Low {
    std::uint64_t free, total;
  } lows[] = {{900ull << 20, 100ull << 30}, {3ull << 30, 100ull << 30}};
  std::size_t at = 100 * 417;
  for (const Low& low : lows) {
    space.free = low.free;
    space.total = low.total;
    ASSERT_TRUE(eventually([&] { return !r->state().Paused.empty(); }));
    EXPECT_NE(r->state().Paused.find("almost full"), std::string::npos) << r->state().Paused;
    const std::size_t size = recorded().size();
    feed(*r, std::string_view(data).substr(at, 20000), 1000);  // dropped
    at += 20000;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(recorded().size(), size);
    space.free = 500ull << 30;
    space.total = 1000ull << 30;
    ASSERT_TRUE(eventually([&] { return r->state().Paused.empty(); }));
    feed(*r, std::string_view(data).substr(at, 20000), 1000);
    at += 20000;
    ASSERT_TRUE(eventually([&] { return recorded().size() > size + 15000; }));
  }
  r->close();
  closeLog();
  EXPECT_TRUE(wholeFrames(recorded()));
  const std::string log = slurp(logDir / "encoder.log");
  std::size_t pauses = 0;
  for (std::size_t p = log.find("recording paused"); p != std::string::npos;
       p = log.find("recording paused", p + 1))
    ++pauses;
  EXPECT_EQ(pauses, 2u) << log;
}

// A folder that cannot be made is an error the page shows; the stream's
// writes go on returning at once, and the recorder closes.
TEST_F(RecorderTest, AFolderThatCannotBeMadeIsAnErrorAndWritesStillReturn) {
  ASSERT_TRUE(platform::writeFile(tmp / "file", "x", 0644).ok());
  auto r = Recorder::start(settings(tmp / "file" / "rec"), timing());
  ASSERT_TRUE(eventually([&] { return !r->state().Error.empty(); }));
  EXPECT_NE(r->state().Error.find("rec"), std::string::npos) << r->state().Error;
  const std::string data = stream(100);
  const auto started = std::chrono::steady_clock::now();
  feed(*r, data, 500);
  r->title("Song");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  r->close();
  EXPECT_FALSE(r->state().Active);
  ASSERT_TRUE(shownRecording());
  EXPECT_FALSE(shownRecording()->Error.empty());
}

// Off, the recorder takes nothing and makes no folder.
TEST_F(RecorderTest, SwitchedOffItTouchesNothing) {
  RecorderSettings s = settings();
  s.on = false;
  auto r = Recorder::start(s, timing());
  const std::string data = stream(10);
  r->write(data.data(), data.size());
  r->title("x");
  r->close();
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "rec"));
  EXPECT_FALSE(r->state().On);
}

// The music folder as the platform names it, which the recording defaults to.
TEST(RecordingFolder, DefaultsToTheUsersMusicFolder) {
  Config c = defaultConfig();
  EXPECT_EQ(recordingFolder(c).filename(), "Lumivane Encoder");
  const std::filesystem::path music = platform::userMusicDir();
  ASSERT_FALSE(music.empty());
  EXPECT_TRUE(music.is_absolute()) << pathToUtf8(music);
  EXPECT_EQ(recordingFolder(c), music / "Lumivane Encoder");
#ifdef _WIN32
  EXPECT_EQ(music, pathFromUtf8(platform::getEnv("USERPROFILE")) / "Music");
#else
  TempDir home;
  const std::string oldHome = platform::getEnv("HOME");
  const std::string oldConfig = platform::getEnv("XDG_CONFIG_HOME");
  platform::setEnv("HOME", pathToUtf8(home.path()));
  platform::setEnv("XDG_CONFIG_HOME", "");
  EXPECT_EQ(platform::userMusicDir(), home.path() / "Music");
  std::filesystem::create_directories(home.path() / ".config");
  struct Case {
    const char* file;
    std::filesystem::path want;
  } cases[] = {
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_MUSIC_DIR=\"$HOME/Musik\"\n",
       home.path() / "Musik"},
      {"XDG_MUSIC_DIR=\"/srv/audio/\"\n", "/srv/audio"},
      {"XDG_MUSIC_DIR=\"$HOME/\"\n", home.path() / "Music"},  // switched off
      {"XDG_MUSIC_DIR=relative\n", home.path() / "Music"},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(platform::writeFile(home.path() / ".config" / "user-dirs.dirs", k.file, 0644).ok());
    EXPECT_EQ(platform::userMusicDir(), k.want) << k.file;
  }
  c.RecordFolder = "/elsewhere/rec";
  EXPECT_EQ(recordingFolder(c), "/elsewhere/rec");
  platform::setEnv("HOME", oldHome);
  platform::setEnv("XDG_CONFIG_HOME", oldConfig);
#endif
}

}  // namespace
}  // namespace encoder
