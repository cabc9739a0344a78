#include "core/video/HelperVideoDecoder.hpp"
#include "core/video/HelperVideoEncoder.hpp"
#include "core/video/NalUnits.hpp"
#include "core/video/tests/VideoTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

struct CommandResult { int exitStatus; std::string out; };

// Runs a command line of fixed words (no user input reaches it) and captures its standard output.
CommandResult run(const std::string& command) {
    CommandResult r{-1, {}};
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int status = ::pclose(p);
    r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "veltrik-video-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The outputs as an Annex B elementary stream, parameter sets in front of each key frame.
Bytes annexB(const std::vector<HelperVideoEncoder::Output>& outputs) {
    Bytes stream;
    for (const auto& o : outputs) {
        for (const auto& set : o.parameterSets) NalUnits::appendAnnexB(stream, set);
        const auto units = NalUnits::splitLengthPrefixed(o.data);
        for (auto unit : *units) NalUnits::appendAnnexB(stream, unit);
    }
    return stream;
}

} // namespace

TEST(VideoRoundTrip, MovingPictureKeepsAtLeast35dBAt8Mbps) {
    constexpr int w = 1280, h = 720, frames = 60;
    for (auto codec : allHelperVideoCodecs) {
        SCOPED_TRACE(caseName(codec));
        HelperVideoEncoder encoder(codec, w, h, 8'000'000, 30);
        const auto outputs = encodeMoving(encoder, frames, 1.0 / 30);
        ASSERT_EQ(outputs.size(), std::size_t(frames));
        HelperVideoDecoder decoder;
        double sum = 0, worst = 99;
        for (int i = 0; i < frames; ++i) {
            auto picture = decoder.decode(videoFrame(outputs[std::size_t(i)], codec, w, h));
            ASSERT_TRUE(picture) << i;
            const double db = psnr(*picture, *movingPicture(w, h, i));
            sum += db;
            worst = std::min(worst, db);
        }
        const double mean = sum / frames;
        std::printf("%s: PSNR mean %.2f dB, worst %.2f dB\n", std::string(caseName(codec)).c_str(), mean, worst);
        EXPECT_GE(mean, 35.0);
    }
}

TEST(VideoRoundTrip, FfmpegDecodesTheStreamWithTheSameFramesAndSize) {
    struct Case { HelperVideoCodec codec; const char* demuxer; const char* codecName; int width, height; };
    const Case cases[] = {
        {HelperVideoCodec::h264, "h264", "h264", 640, 360},
        {HelperVideoCodec::hevc, "hevc", "hevc", 640, 360},
        {HelperVideoCodec::h264, "h264", "h264", 1920, 1080},
        {HelperVideoCodec::hevc, "hevc", "hevc", 1920, 1080},
    };
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.codecName) + " " + std::to_string(c.width));
        HelperVideoEncoder encoder(c.codec, c.width, c.height, 4'000'000, 30);
        auto outputs = encodeMoving(encoder, 12, 1.0 / 30);
        encoder.requestKeyframe();
        const auto more = encodeMoving(encoder, 12, 1.0 / 30, 12);
        outputs.insert(outputs.end(), more.begin(), more.end());
        ASSERT_EQ(outputs.size(), 24u);

        const auto file = dir.path() / (std::string("stream.") + c.demuxer);
        {
            const Bytes stream = annexB(outputs);
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
        }
        const CommandResult probe = run(std::string("ffprobe -v error -f ") + c.demuxer +
                              " -count_frames -select_streams v:0"
                              " -show_entries stream=codec_name,width,height,nb_read_frames -of default=nw=1 '" +
                              file.string() + "' 2>&1");
        ASSERT_EQ(probe.exitStatus, 0) << probe.out;
        std::map<std::string, std::string> fields;
        std::istringstream lines(probe.out);
        for (std::string line; std::getline(lines, line);) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
            else ADD_FAILURE() << "ffprobe said: " << line;
        }
        EXPECT_EQ(fields["codec_name"], c.codecName);
        EXPECT_EQ(fields["width"], std::to_string(c.width));
        EXPECT_EQ(fields["height"], std::to_string(c.height));
        EXPECT_EQ(fields["nb_read_frames"], "24");

        // A full decode with error detection on reports nothing.
        const CommandResult decode = run(std::string("ffmpeg -nostdin -v error -err_detect explode -f ") + c.demuxer + " -i '" +
                               file.string() + "' -f null - 2>&1");
        EXPECT_EQ(decode.exitStatus, 0);
        EXPECT_EQ(decode.out, "");
    }
}
