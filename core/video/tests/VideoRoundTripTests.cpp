/*
 * Encodes generated pictures with HelperVideoEncoder and judges the streams in two ways. One test
 * feeds the outputs to HelperVideoDecoder and measures PSNR against the source pictures. The
 * others join the outputs into an Annex B file in a temporary directory and let the ffprobe and
 * ffmpeg command lines read it, checking frame count, size, colour description and the decoded
 * colours. Both programs must be on the PATH for those tests to pass.
 */
#include "core/video/HelperVideoDecoder.hpp"
#include "core/video/HelperVideoEncoder.hpp"
#include "core/video/NalUnits.hpp"
#include "core/video/PixelConverter.hpp"
#include "core/video/tests/VideoTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

// exitStatus stays -1 when the command could not be started or did not exit by itself, for
// instance when a signal ended it. out holds standard error too if the command line redirects it
// with 2>&1.
struct CommandResult { int exitStatus; std::string out; };

// Runs a command line of fixed words (no user input reaches it) and captures its standard output.
CommandResult run(const std::string& command) {
    CommandResult r{-1, {}};
    // popen hands the line to a shell, which is what makes the quotes and redirections in the
    // callers' commands work.
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    // The output has been read to its end by now, so the child cannot be stuck on a full pipe
    // while pclose waits for it.
    const int status = ::pclose(p);
    r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Owns a fresh directory and removes it with its contents at the end of the scope. path() is empty
// when the directory could not be made, so tests assert on it before use.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the string must be writable, and
        // path_ takes it only after success.
        std::string tmpl = (std::filesystem::temp_directory_path() / "veltrik-video-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() {
        // With an error_code, a failed removal is reported there and ignored instead of being
        // thrown out of a destructor.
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
        // The encoder's data carries a length before each unit, while the raw stream readers look
        // for start codes, so the units are split out and appended one by one.
        const auto units = NalUnits::splitLengthPrefixed(o.data);
        for (auto unit : *units) NalUnits::appendAnnexB(stream, unit);
    }
    return stream;
}

} // namespace

TEST(VideoRoundTrip, MovingPictureKeepsAtLeast35dBAt8Mbps) {
    // At 8 Mbps and 30 frames a second a frame has about 33 kB, against 1,382,400 bytes of raw
    // I420: roughly 41 to 1.
    constexpr int w = 1280, h = 720, frames = 60;
    for (auto codec : allHelperVideoCodecs) {
        SCOPED_TRACE(caseName(codec));
        HelperVideoEncoder encoder(codec, w, h, 8'000'000, 30);
        const auto outputs = encodeMoving(encoder, frames, 1.0 / 30);
        // The loop below pairs output i with picture i, so a dropped frame would compare the wrong
        // pictures.
        ASSERT_EQ(outputs.size(), std::size_t(frames));
        // One decoder takes the whole sequence in order, because later frames may be predicted
        // from earlier ones.
        HelperVideoDecoder decoder;
        double sum = 0, worst = 99;
        for (int i = 0; i < frames; ++i) {
            auto picture = decoder.decode(videoFrame(outputs[std::size_t(i)], codec, w, h));
            ASSERT_TRUE(picture) << i;
            // movingPicture() depends on nothing but its arguments, so the source picture is made
            // again here instead of being kept.
            const double db = psnr(*picture, *movingPicture(w, h, i));
            sum += db;
            worst = std::min(worst, db);
        }
        // This averages the decibel values, not the squared errors. The worst frame is printed but
        // has no limit of its own.
        const double mean = sum / frames;
        std::printf("%s: PSNR mean %.2f dB, worst %.2f dB\n", std::string(caseName(codec)).c_str(), mean, worst);
        EXPECT_GE(mean, 35.0);
    }
}

TEST(VideoRoundTrip, FfmpegDecodesTheStreamWithTheSameFramesAndSize) {
    // demuxer serves both as ffmpeg's -f argument and as the file's extension; codecName is the
    // text ffprobe is expected to print.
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
        // The second run starts at frame 12, so picture motion and capture times carry on (100 +
        // 12/30 = 100.4 s) across the requested key frame.
        const auto more = encodeMoving(encoder, 12, 1.0 / 30, 12);
        outputs.insert(outputs.end(), more.begin(), more.end());
        ASSERT_EQ(outputs.size(), 24u);

        // Cases with the same codec share a file name; opening the ofstream truncates the earlier
        // stream.
        const auto file = dir.path() / (std::string("stream.") + c.demuxer);
        {
            const Bytes stream = annexB(outputs);
            // The inner scope closes the file, which flushes it before ffprobe opens it.
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
        }
        // -count_frames makes ffprobe decode the stream to fill in nb_read_frames. Errors are
        // merged into the output so that the parsing below can report them.
        const CommandResult probe = run(std::string("ffprobe -v error -f ") + c.demuxer +
                              " -count_frames -select_streams v:0"
                              " -show_entries stream=codec_name,width,height,nb_read_frames -of default=nw=1 '" +
                              file.string() + "' 2>&1");
        ASSERT_EQ(probe.exitStatus, 0) << probe.out;
        std::map<std::string, std::string> fields;
        std::istringstream lines(probe.out);
        for (std::string line; std::getline(lines, line);) {
            // A line such as width=640 becomes fields["width"] = "640"; a line without an equals
            // sign is a message and fails the test.
            const auto eq = line.find('=');
            if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
            else ADD_FAILURE() << "ffprobe said: " << line;
        }
        EXPECT_EQ(fields["codec_name"], c.codecName);
        EXPECT_EQ(fields["width"], std::to_string(c.width));
        // H.264 codes whole rows of 16 lines, and 360 / 16 = 22.5, so the right height also
        // depends on the cropping the stream signals.
        EXPECT_EQ(fields["height"], std::to_string(c.height));
        EXPECT_EQ(fields["nb_read_frames"], "24");

        // A full decode with error detection on reports nothing.
        const CommandResult decode = run(std::string("ffmpeg -nostdin -v error -err_detect explode -f ") + c.demuxer + " -i '" +
                               file.string() + "' -f null - 2>&1");
        // The null muxer writes no data, so any text in out is a logged error. ffmpeg can log
        // errors and still exit with 0, hence both checks.
        EXPECT_EQ(decode.exitStatus, 0);
        EXPECT_EQ(decode.out, "");
    }
}

namespace {

// The PSNR of two B, G, R, X pictures over their colour bytes.
double rgbPsnr(const std::vector<std::uint8_t>& a, const std::string& b) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        // The fourth byte of each pixel carries no colour and would distort the mean.
        if (i % 4 == 3) continue;
        // char may be signed: without the cast a byte of 250 could count as -6.
        const double d = double(a[i]) - double(std::uint8_t(b[i]));
        sum += d * d, ++n;
    }
    // Missing or surplus output scores 0 dB and so fails the caller's limit.
    if (n == 0 || a.size() != b.size()) return 0;
    // A mean squared error of 6.5 gives about 40 dB. Identical pictures would divide by zero, so
    // they get 99.
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

} // namespace

// A decoder that follows the stream's colour description shows the captured colours: ffmpeg turns
// the stream back into RGB with the matrix it signals and comes close to the screen's pixels.
// Decoded with another matrix, the colours are plainly off, so the description is what it uses.
// Only the matrix is BT.601: the pictures themselves are sRGB, so the primaries and the transfer
// are signalled as BT.709.
TEST(VideoRoundTrip, FfmpegShowsTheCapturedColoursWithTheSignalledMatrix) {
    constexpr int w = 640, h = 360;
    using Painter = std::function<void(int x, int y, std::uint8_t* bgrx)>;
    struct Case { const char* name; Painter paint; double atLeast; };
    const Case cases[] = {
        {"flat colours", [](int x, int, std::uint8_t* p) {
             static const std::uint8_t c[][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255},
                                                 {0, 0, 0}, {26, 31, 51}, {242, 89, 64}, {77, 217, 128}};
             // Eight bars of 80 pixels fill the width of 640. The table is in R, G, B order, the
             // pixel in B, G, R.
             const auto& k = c[(x / 80) % 8];
             p[0] = k[2], p[1] = k[1], p[2] = k[0];
         }, 40},
        {"gradients", [](int x, int y, std::uint8_t* p) {
             // Multiplying before dividing keeps the integer ramp exact at both ends: x = 639
             // gives 639 * 255 / 639 = 255.
             p[0] = std::uint8_t(y * 255 / (h - 1)), p[1] = std::uint8_t(255 - x * 255 / (w - 1)), p[2] = std::uint8_t(x * 255 / (w - 1));
         }, 40},
        {"text", [](int x, int y, std::uint8_t* p) {
             // Strokes one pixel thick: upright ones every 7 columns, level ones on one row in 20.
             const bool ink = (x % 7 == 3 && y % 20 < 14) || (y % 20 == 6 && x % 13 < 9);
             p[0] = p[1] = p[2] = ink ? 20 : 250;
         }, 30},
    };
    for (auto codec : allHelperVideoCodecs) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(caseName(codec)) + " " + c.name);
            std::vector<std::uint8_t> screen(std::size_t(w) * h * 4);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) c.paint(x, y, &screen[(std::size_t(y) * w + x) * 4]);
            PixelConverter converter(w, h, w, h);
            HelperVideoEncoder encoder(codec, w, h, 8'000'000, 30);
            std::vector<HelperVideoEncoder::Output> outputs;
            std::mutex m;
            encoder.setOnFrame([&](const HelperVideoEncoder::Output& o) {
                std::lock_guard lock(m);
                outputs.push_back(o);
            });
            constexpr int frames = 10;
            for (int i = 0; i < frames; ++i) {
                // Each frame gets its own buffer, so a picture already handed to the encoder is
                // not written again.
                auto picture = std::make_shared<PixelBuffer>(PixelFormat::i420, w, h);
                converter.convert(screen.data(), w * 4, *picture);
                encoder.encode(picture, 1.0 + i / 30.0);
                encoder.flush();
            }
            // The outputs are read without the lock from here on, relying on flush() having waited
            // for the last frame.
            ASSERT_EQ(outputs.size(), std::size_t(frames));
            TempDir dir;
            ASSERT_FALSE(dir.path().empty());
            const char* demuxer = codec == HelperVideoCodec::hevc ? "hevc" : "h264";
            const auto file = dir.path() / "stream";
            {
                const Bytes stream = annexB(outputs);
                std::ofstream out(file, std::ios::binary);
                out.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
            }
            const CommandResult probe = run(std::string("ffprobe -v error -f ") + demuxer + " -select_streams v:0"
                                            " -show_entries stream=color_space,color_primaries,color_transfer,color_range"
                                            " -of default=nw=1 '" + file.string() + "' 2>&1");
            ASSERT_EQ(probe.exitStatus, 0) << probe.out;
            // The text is compared whole, in the order ffprobe prints the fields, not the order
            // asked for. smpte170m is its name for the BT.601 matrix here, and tv means limited
            // range.
            EXPECT_EQ(probe.out, "color_range=tv\ncolor_space=smpte170m\ncolor_transfer=bt709\ncolor_primaries=bt709\n");
            // A bgr0 frame takes 640 * 360 * 4 = 921,600 bytes, so skipping nine leaves the tenth.
            // Standard error is dropped to keep messages out of the pixel data.
            auto decodeLast = [&](const std::string& filter) {
                return run(std::string("ffmpeg -nostdin -v error -f ") + demuxer + " -i '" + file.string() + "'" + filter +
                           " -f rawvideo -pix_fmt bgr0 - 2>/dev/null").out.substr(std::size_t(frames - 1) * w * h * 4);
            };
            const double signalled = rgbPsnr(screen, decodeLast(""));
            // The filter option overrides the matrix named in the stream.
            const double other = rgbPsnr(screen, decodeLast(" -vf scale=in_color_matrix=bt709"));
            std::printf("%s %s: RGB PSNR %.2f dB with the signalled matrix, %.2f dB with BT.709\n",
                        std::string(caseName(codec)).c_str(), c.name, signalled, other);
            EXPECT_GE(signalled, c.atLeast);
            // The text picture is grey, and grey comes out much the same with either matrix, so a
            // gap cannot be expected.
            if (std::string(c.name) != "text") {
                // 3 dB more means about half the mean squared error.
                EXPECT_GT(signalled, other + 3);
            }
        }
    }
}
