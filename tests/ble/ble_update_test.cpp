// The update procedure in-process against adapter_sim on a pseudo-terminal.
#include <gtest/gtest.h>

#include <signal.h>

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/serial_port.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/qt_hash.h"
#include "tools/ble/ble_update.h"
#include "tools/ble/errors.h"
#include "tools/ble/final_answer.h"
#include "tools/ble/update_command.h"
#include "tests/ble/adapter_fixture.h"
#include "tools/device/errors.h"
#include "velqa_async/async_receiver.h"
#include "velqa_async/async_sender.h"
#include "velqa_async/errors.h"

namespace {

using namespace tandrel::test;
using tandrel::ble::BleUpdate;
using tandrel::ble::BleUpdateTiming;
using Clock = std::chrono::steady_clock;

// What the callbacks reported.
struct Record {
    std::vector<std::uint64_t> step_begin;
    // Running totals of image bytes sent, not the size of each chunk: a 10000-byte image gives
    // 4096, 8192, 10000.
    std::vector<std::uint64_t> progress;
    std::string output;
    std::vector<std::pair<std::string, std::string>> answers;
    // One entry for each call of the callback, so a test can check both the number reported and
    // that it was reported once.
    std::vector<std::uint64_t> resends;
    // Optional hook for tests that must act in the middle of an update, such as stopping it. It
    // runs inside the progress callback, after the new total has been stored.
    std::function<void(std::uint64_t)> on_progress;

    // The callbacks capture this, so the Record must stay at the same address and outlive the
    // BleUpdate that holds them. The tests declare the Record first for that reason.
    tandrel::ble::BleUpdateCallbacks callbacks() {
        tandrel::ble::BleUpdateCallbacks cb;
        cb.step_begin = [this](std::uint64_t size) { step_begin.push_back(size); };
        cb.progress = [this](std::uint64_t sent) {
            progress.push_back(sent);
            // An empty std::function throws when called, and the tests that only record leave the
            // hook unset.
            if (on_progress) on_progress(sent);
        };
        cb.output = [this](std::string_view text) { output += text; };
        cb.answer = [this](std::string_view which, std::string_view text) {
            answers.emplace_back(which, text);
        };
        cb.resends = [this](std::uint64_t n) { resends.push_back(n); };
        return cb;
    }
};

struct Outcome {
    std::exception_ptr error;
    double seconds = 0;
};

// Runs one update to its end on the calling thread and turns an exception from run() into a value,
// so that a test can look at the error and at what the callbacks saw before it. The constructor
// stands outside the try block, so an exception from there would go straight to the test.
Outcome run_update(const std::string& port, const std::string& image, Record& record,
                   BleUpdateTiming timing = {}) {
    BleUpdate update(port, image, record.callbacks(), nullptr, timing);
    Outcome outcome;
    const auto start = Clock::now();
    try {
        update.run();
    } catch (...) {
        outcome.error = std::current_exception();
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return outcome;
}

// Gets the text by throwing the stored exception again, since an exception_ptr can't be read
// directly. The pointer must hold an exception derived from std::exception; another type would
// pass through to the caller. GoogleTest evaluates the text streamed after an assertion only when
// the assertion fails.
std::string message(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& error) {
        return error.what();
    }
}

// Tells whether the stored exception is an Error or a class derived from it, because a catch by
// reference takes both. As a plain function template it can also be put into the table of fatal
// faults, as is<velqa::NAKError>.
template <typename Error>
bool is(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const Error&) {
        return true;
    } catch (...) {
        return false;
    }
}

TEST(BleUpdate, ChunksTheImageToTheAdaptersMaximumAndTheStoredImageMatches) {
    TempDir dir;
    AdapterSim sim(dir, {"--max-payload", "4097"});
    const Bytes image = make_image(10000);
    Record record;
    const Outcome outcome = run_update(sim.port(), write_image(dir, image), record);
    ASSERT_FALSE(outcome.error) << message(outcome.error);

    using P = std::pair<std::size_t, std::size_t>;
    // Each payload carries one byte besides the image data, so a maximum of 4097 leaves chunks of
    // 4096. The image splits into 4096 + 4096 + 1808 bytes, and the last payload is 1808 + 1 =
    // 1809 bytes long.
    EXPECT_EQ(sim.payloads(), (std::vector<P>{{4097, 17}, {4097, 17}, {1809, 8}}));
    ASSERT_EQ(sim.stored_images().size(), 1u);
    EXPECT_EQ(tandrel::sha256(sim.stored_images()[0]), tandrel::sha256(image));
    EXPECT_EQ(record.step_begin, (std::vector<std::uint64_t>{10000}));
    // Progress counts image bytes only. Without the extra byte of each payload the last total is
    // exactly the image size, 10000 and not 10003.
    EXPECT_EQ(record.progress, (std::vector<std::uint64_t>{4096, 8192, 10000}));
    // The line of dots has one dot for each chunk, here three, and the closing message follows
    // only after them.
    EXPECT_EQ(record.output,
              "Sending 10000 bytes, SHA256: " + tandrel::sha256(image).toHex().toStdString() +
                  "\n...\nOperation complete\n");
    // The adapter answers twice, first to the update command and then to the whole image. Both
    // texts are in CBOR diagnostic notation, and n in the second is the number of image bytes
    // received.
    ASSERT_EQ(record.answers.size(), 2u);
    EXPECT_EQ(record.answers[0],
              (std::pair<std::string, std::string>{"command", "{\"s\": \"ok\"}"}));
    EXPECT_EQ(record.answers[1],
              (std::pair<std::string, std::string>{"final", "{\"s\": \"ok\", \"n\": 10000}"}));
}

TEST(BleUpdate, ImageOfWholeChunksEndsWithoutAnEmptyPayload) {
    TempDir dir;
    AdapterSim sim(dir, {"--max-payload", "4097"});
    // The size is an exact multiple of the chunk, the edge where a loop that ends on a short chunk
    // would send one more payload with no data. Two payloads and two progress totals show that it
    // doesn't.
    const Bytes image = make_image(2 * 4096);
    Record record;
    const Outcome outcome = run_update(sim.port(), write_image(dir, image), record);
    ASSERT_FALSE(outcome.error) << message(outcome.error);
    using P = std::pair<std::size_t, std::size_t>;
    EXPECT_EQ(sim.payloads(), (std::vector<P>{{4097, 17}, {4097, 17}}));
    EXPECT_EQ(record.progress, (std::vector<std::uint64_t>{4096, 8192}));
    ASSERT_EQ(sim.stored_images().size(), 1u);
    EXPECT_EQ(sim.stored_images()[0], image);
}

// Damage the adapter survives: the update goes on and the image arrives whole.
struct Recoverable {
    // Also becomes the end of the test's name, so it must be unique in the table and made of
    // letters and digits only.
    const char* name;
    std::vector<std::string> args;
    const char* event;  // the fault really happened
    // Just over two full chunks of 4096, so the faults fall into an update of several payloads.
    // The case with a maximum of 80 takes 300 bytes instead: three chunks of 79 and one of 63.
    std::size_t image_size = 9000;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages; without it the struct would be shown as raw bytes.
void PrintTo(const Recoverable& r, std::ostream* os) {
    *os << r.name;
}

// Needs no shared set-up: each case builds its own folder and adapter inside the test body, so a
// fault injected in one can't reach the next.
class BleUpdateRecovers : public testing::TestWithParam<Recoverable> {};

TEST_P(BleUpdateRecovers, AndTheAdapterStoresTheImage) {
    TempDir dir;
    AdapterSim sim(dir, GetParam().args);
    const Bytes image = make_image(GetParam().image_size, 3);
    Record record;
    const Outcome outcome = run_update(sim.port(), write_image(dir, image), record);
    ASSERT_FALSE(outcome.error) << message(outcome.error);
    ASSERT_EQ(sim.stored_images().size(), 1u);
    EXPECT_EQ(sim.stored_images()[0], image);
    // The totals must still end at the image size, so resent packets are not counted twice.
    EXPECT_EQ(record.progress.back(), image.size());
    EXPECT_NE(record.output.find("Operation complete"), std::string::npos);
    const auto events = sim.events();
    // An update that succeeds proves nothing if the fault was never injected. The adapter's own
    // log must therefore hold the event text somewhere in one of its lines.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& e) {
        return e.find(GetParam().event) != std::string::npos;
    })) << "the fault did not happen";
}

// The name function gives readable tests, for example
// Faults/BleUpdateRecovers.AndTheAdapterStoresTheImage/LostAck, which can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(
    Faults, BleUpdateRecovers,
    testing::Values(
        Recoverable{"NakedPacket", {"--nak-packet", "3"}, "damaged image packet 3"},
        // The sender's limit allows four NAKs of one packet in a row.
        Recoverable{"FourNaksInARow", {"--nak-packet", "20", "--nak-times", "4"}, "damaged"},
        Recoverable{"LostAck", {"--drop-ack", "5"}, "dropped the ACK"},
        Recoverable{"NonCborAnswers", {"--non-cbor-answer"}, "sha256 ok"},
        // A small maximum that still holds the update command: many short payloads.
        Recoverable{"SmallMaximum", {"--max-payload", "80"}, "payload 80 bytes in 1 packets", 300},
        Recoverable{"NoisyLine", {"--corrupt-rate", "0.0003", "--seed", "11"}, "sha256 ok"}),
    [](const auto& info) { return std::string(info.param.name); });

// The link's resends are told once at the end, for a marginal adapter as for a clean one, and
// also when the update fails.
TEST(BleUpdate, ResentPacketsAreToldOnceAtTheEnd) {
    struct Case {
        std::vector<std::string> args;
        std::uint64_t resends;
        bool fails;
    };
    // The number of resends follows from the faults: each NAK costs one resend, so one packet
    // refused four times gives 4. The last case combines one NAK with a resync at 5000, so the
    // count of 1 must be reported although the update fails.
    const Case cases[] = {
        {{}, 0, false},
        {{"--nak-packet", "3"}, 1, false},
        {{"--nak-packet", "20", "--nak-times", "4"}, 4, false},
        {{"--nak-packet", "3", "--resync-at", "5000"}, 1, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        AdapterSim sim(dir, c.args);
        Record record;
        BleUpdateTiming timing;
        timing.ack_timeout = 5.0;  // no resend for a late acknowledgement on a busy machine
        const Outcome outcome =
            run_update(sim.port(), write_image(dir, make_image(9000, 3)), record, timing);
        // The message is asked for only when there is an error, because a null exception_ptr can't
        // be thrown again.
        EXPECT_EQ(bool(outcome.error), c.fails) << (outcome.error ? message(outcome.error) : "");
        // Compares with a vector of exactly one element, so a missing call and a second call both
        // fail. For the clean adapter the expected value is {0}: the callback comes even when
        // nothing was resent.
        EXPECT_EQ(record.resends, std::vector<std::uint64_t>{c.resends}) << c.args.size();
    }
}

// Faults that must end the update with the right error and never with "Operation complete".
struct Fatal {
    const char* name;
    std::vector<std::string> args;
    // Checks the type of the error, usually an instance of is<...>. The text below is checked as
    // well, since one type can stand for several causes.
    std::function<bool(const std::exception_ptr&)> expected;
    const char* text;
};

void PrintTo(const Fatal& f, std::ostream* os) {
    *os << f.name;
}

// The counterpart of BleUpdateRecovers. The two tables meet at the NAK limit: four refusals of one
// packet are survived there, and five end the update here.
class BleUpdateFails : public testing::TestWithParam<Fatal> {};

TEST_P(BleUpdateFails, WithTheRightError) {
    TempDir dir;
    AdapterSim sim(dir, GetParam().args);
    Record record;
    BleUpdateTiming timing;
    // With 51 time-outs of 0.02 s the silent adapter is given up after about one second, which
    // keeps this case short.
    timing.ack_timeout = 0.02;  // a silent adapter gives up after 51 of these
    const Outcome outcome =
        run_update(sim.port(), write_image(dir, make_image(10000)), record, timing);
    ASSERT_TRUE(outcome.error) << "the update reported success";
    EXPECT_TRUE(GetParam().expected(outcome.error)) << message(outcome.error);
    EXPECT_NE(message(outcome.error).find(GetParam().text), std::string::npos)
        << message(outcome.error);
    // A user or a script may read the output alone, so the success line must not appear before the
    // fault is known, not even when the fault comes as late as the final answer.
    EXPECT_EQ(record.output.find("Operation complete"), std::string::npos);
    for (const auto& answer : record.answers) EXPECT_NE(answer.first, "final");
}

// The resync cases cover three moments: inside a payload, between two payloads and in place of the
// final answer. A maximum of 1 fails because the extra byte of each payload uses it up; 2 is the
// smallest that leaves room for a byte of image.
INSTANTIATE_TEST_SUITE_P(Faults, BleUpdateFails,
                         testing::Values(Fatal{"ResyncInsideAPayload",
                                               {"--resync-at", "5000"},
                                               is<velqa::ResyncError>,
                                               "Resync occurred"},
                                         Fatal{"ResyncBetweenPayloads",
                                               {"--resync-after-payload", "1"},
                                               is<velqa::ResyncError>,
                                               "Resync occurred"},
                                         Fatal{"ResyncForTheFinalAnswer",
                                               {"--resync-final"},
                                               is<velqa::ResyncError>,
                                               "Resync occurred"},
                                         Fatal{"NakLimit",
                                               {"--nak-packet", "2", "--nak-times", "5"},
                                               is<velqa::NAKError>,
                                               "NAK received"},
                                         Fatal{"MaximumBelowTwo",
                                               {"--max-payload", "1"},
                                               is<tandrel::ble::BleUpdateError>,
                                               "no room for image data"},
                                         Fatal{"SilentAdapter",
                                               {"--silent"},
                                               is<velqa::TimeoutError>,
                                               "Timeout waiting for ACK"},
                                         Fatal{"Unplugged",
                                               {"--unplug-at", "5000"},
                                               is<tandrel::device::SerialError>,
                                               "Lost the BLE adapter"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The adapter took the whole image and then said it was bad: no success, the answer is shown, and
// the adapter keeps nothing.
TEST(BleUpdate, AFinalAnswerReportingFailureIsAnError) {
    TempDir dir;
    AdapterSim sim(dir, {"--reject-image"});
    Record record;
    const Outcome outcome = run_update(sim.port(), write_image(dir, make_image(5000)), record);
    ASSERT_TRUE(is<tandrel::ble::BleUpdateError>(outcome.error)) << "the update reported success";
    const std::string answer = R"({"s": "error", "n": 5000, "m": "image rejected"})";
    EXPECT_NE(message(outcome.error).find(answer), std::string::npos) << message(outcome.error);
    EXPECT_EQ(record.output.find("Operation complete"), std::string::npos);
    ASSERT_FALSE(record.answers.empty());
    // The answer callback must get the adapter's text before the error ends the update, so that
    // the refusal is shown to the user and not only its consequence.
    EXPECT_EQ(record.answers.back(), (std::pair<std::string, std::string>{"final", answer}));
    // All the data was delivered, so full progress alone doesn't mean success; the final answer
    // decides.
    EXPECT_EQ(record.progress.back(), 5000u);
    EXPECT_TRUE(sim.stored_images().empty());
}

// Sends `image` to the adapter on `port` announced with the size and digest of `announced`, as a
// faulty tool would, and returns the adapter's final answer.
QCborValue send_with_announced(const std::string& port, const Bytes& image,
                               const Bytes& announced) {
    // One thread runs everything here: both coroutines take turns inside io.run(), so the
    // variables they share need no lock.
    asio::io_context io(1);
    asio::serial_port line(io);
    line.open(port);
    // The write blocks until all the bytes are handed to the port, so the span has to be valid
    // only during the call.
    velqa::AsyncSender sender(io.get_executor(), [&line](std::span<const std::uint8_t> bytes) {
        asio::write(line, asio::buffer(bytes.data(), bytes.size()));
    });
    velqa::AsyncReceiver receiver(sender);
    QCborValue final_answer;
    std::exception_ptr failure;
    // The coroutine refers to its captures through the lambda object, not through copies. The
    // lambda is therefore a named variable that lives until io.run() has returned; a temporary one
    // would leave the coroutine with dangling references.
    auto read_loop = [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 512> buffer{};
        for (;;) {
            std::error_code ec;
            const std::size_t n = co_await line.async_read_some(
                asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
            // Closing the port cancels the pending read, which arrives here as an error code and
            // not as an exception. This is the normal end of the loop.
            if (ec) co_return;
            receiver.feed(std::span(buffer.data(), n));
        }
    };
    auto procedure = [&]() -> asio::awaitable<void> {
        sender.payload_size_request();
        co_await sender.process();
        // The chunk size depends on the adapter's answer to the request above, so the maximum can
        // be read only after process() has completed.
        const std::size_t chunk = tandrel::ble::chunk_size_for(*sender.remote_max_payload());
        sender.resync();
        // The command is built from the announced bytes while the loop below sends the image. When
        // the two differ, the adapter gets good data under a wrong digest.
        co_await sender.send_command_wait_response(tandrel::ble::build_update_command(announced));
        for (std::size_t at = 0; at < image.size(); at += chunk) {
            // The last chunk may be shorter, so its length is the smaller of the chunk size and
            // what is left.
            sender.send_binary(std::span(image).subspan(at, std::min(chunk, image.size() - at)));
            co_await sender.process();
        }
        const velqa::Payload answer = co_await receiver.get_next_payload();
        co_await sender.process();
        // An answer that is not CBOR leaves final_answer at its default, an undefined value.
        if (const auto* cbor = std::get_if<velqa::PayloadCBOR>(&answer))
            final_answer = cbor->decoded;
    };
    asio::co_spawn(io, read_loop(), [](std::exception_ptr) {});
    // Runs when the procedure ends, well or badly. Closing the port here ends the read loop too;
    // otherwise its pending read would keep io.run() from returning.
    asio::co_spawn(io, procedure(), [&](std::exception_ptr e) {
        failure = e;
        std::error_code ignored;
        line.close(ignored);
    });
    io.run();
    // Thrown only after io.run() has returned, when neither coroutine uses the locals any more.
    if (failure) std::rethrow_exception(failure);
    return final_answer;
}

TEST(AdapterSim, KeepsNoImageWhoseDigestDoesNotMatch) {
    TempDir dir;
    AdapterSim sim(dir, {});
    const Bytes image = make_image(3000, 1);
    Bytes other = image;
    // Flipping one bit keeps the size at 3000, so the adapter can't refuse the image for its
    // length and must compare the digests.
    other[1234] ^= 0x01;  // same size, another digest
    const QCborValue answer = send_with_announced(sim.port(), image, other);
    EXPECT_EQ(answer.toDiagnosticNotation().toStdString(),
              R"({"s": "error", "n": 3000, "m": "SHA-256 mismatch"})");
    EXPECT_TRUE(tandrel::ble::answer_reports_failure(answer));
    EXPECT_TRUE(sim.stored_images().empty());
    // The same adapter still keeps a good one.
    EXPECT_FALSE(
        tandrel::ble::answer_reports_failure(send_with_announced(sim.port(), image, image)));
    ASSERT_EQ(sim.stored_images().size(), 1u);
    EXPECT_EQ(sim.stored_images()[0], image);
}

// Peak resident memory of a process, in KiB.
long peak_kib(pid_t pid) {
    // Linux lists the peak in this file as a line such as "VmHWM:   5120 kB". The first six
    // characters are cut off, and stol skips the blanks and stops before the unit, giving 5120. If
    // the process or the line is missing the result is -1, which the caller's check for a positive
    // value catches.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A line that never sends a frame delimiter must not grow the adapter's memory, and the adapter
// takes up the next real frame.
TEST(AdapterSim, NoiseWithoutADelimiterIsDroppedNotKept) {
    TempDir dir;
    AdapterSim sim(dir, {});
    // Taken before the noise, because the test judges the growth and not the simulator's own size.
    const long before = peak_kib(sim.pid());
    ASSERT_GT(before, 0);
    {
        asio::io_context io;
        asio::serial_port line(io);
        line.open(sim.port());
        // One block is 1 << 20 bytes, or 1 MiB, and is written 16 times. The port closes at the
        // end of this scope, before the update opens it again.
        const std::vector<std::uint8_t> noise(1 << 20, 0x55);
        for (int i = 0; i < 16; ++i) asio::write(line, asio::buffer(noise));
    }
    const Bytes image = make_image(3000);
    Record record;
    const Outcome outcome = run_update(sim.port(), write_image(dir, image), record);
    ASSERT_FALSE(outcome.error) << message(outcome.error);
    EXPECT_EQ(sim.stored_images().size(), 1u);
    const auto events = sim.events();
    // Proves that the noise reached the frame reader and was dropped there. Without this event,
    // low memory could just mean that nothing arrived.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const std::string& e) { return e.rfind("frame over", 0) == 0; }));
    // 16 MiB went in; keeping it would grow the peak by all of it. Half leaves room for a
    // sanitizer's allocator, whose freed blocks wait in quarantine before they are reused.
    EXPECT_LT(peak_kib(sim.pid()) - before, 8 * 1024);
}

TEST(BleUpdate, UnplugFailsAtOnceNotAfterTimeouts) {
    TempDir dir;
    // Unplugged in the second payload, shortly after the first one's progress.
    AdapterSim sim(dir, {"--unplug-at", "5000"});
    Record record;
    Clock::time_point last_progress;
    // Each report overwrites the time, so after the run it holds the last progress before the
    // unplug. Measuring from there leaves out the time the first payload took.
    record.on_progress = [&](std::uint64_t) { last_progress = Clock::now(); };
    // Default time-outs: waiting them out would take 25 s.
    const Outcome outcome = run_update(sim.port(), write_image(dir, make_image(10000)), record);
    ASSERT_TRUE(is<tandrel::device::SerialError>(outcome.error)) << message(outcome.error);
    // Byte 5000 lies in the second chunk, which covers 4096 to 8191, so only the first chunk can
    // have been reported.
    ASSERT_EQ(record.progress, (std::vector<std::uint64_t>{4096}));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - last_progress).count(), 1.0);
}

TEST(BleUpdate, StopDuringTheImageAbortsAndClosesWithinASecond) {
    TempDir dir;
    // At 115200 baud, 20000 bytes need at least 160000 / 115200 = 1.4 s. The first progress
    // report, at 4096 bytes, therefore comes while most of the image is still to be sent.
    AdapterSim sim(dir, {"--baud", "115200"});
    Record record;
    BleUpdate update(sim.port(), write_image(dir, make_image(20000)), record.callbacks());
    Clock::time_point stopped_at;
    std::thread stopper;
    record.on_progress = [&](std::uint64_t) {
        // Progress may be reported again before the stop takes effect. Assigning to a thread that
        // is still joinable would end the program, so only the first report starts it.
        if (!stopper.joinable()) {
            stopped_at = Clock::now();
            stopper = std::thread([&update] { update.stop(); });
        }
    };
    std::exception_ptr error;
    try {
        update.run();
    } catch (...) {
        error = std::current_exception();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - stopped_at).count();
    // Without a progress report there is no stop thread, and the measured time would mean nothing.
    // The assertion also keeps join() from being called on an empty thread.
    ASSERT_TRUE(stopper.joinable());
    stopper.join();
    ASSERT_TRUE(is<tandrel::device::CancelledError>(error)) << (error ? message(error) : "none");
    EXPECT_LT(seconds, 1.0);
    // A wait of zero must succeed, since run() has already returned.
    EXPECT_TRUE(update.wait_finished(std::chrono::milliseconds(0)));
    // The abort packet went out before the port closed.
    auto heard_abort = [&] {
        const auto events = sim.events();
        return std::any_of(events.begin(), events.end(),
                           [](const std::string& e) { return e.rfind("abort packet", 0) == 0; });
    };
    // The simulator is another process and may write its log a little later, so the test looks up
    // to 100 times at 20 ms, about two seconds.
    for (int i = 0; i < 100 && !heard_abort(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(heard_abort());
    EXPECT_TRUE(sim.stored_images().empty());
}

// The wait for the final answer allows minutes of silence; neither a stop nor an unplug may wait
// for it.
TEST(BleUpdate, StopOrUnplugWhileAwaitingTheFinalAnswerEndsWithinASecond) {
    for (const bool unplug : {false, true}) {
        TempDir dir;
        AdapterSim sim(dir, {"--no-final-answer"});
        Record record;
        BleUpdate update(sim.port(), write_image(dir, make_image(5000)), record.callbacks());
        std::thread ender;
        Clock::time_point ended_at;
        record.on_progress = [&](std::uint64_t sent) {
            // The image goes out in two chunks, so the totals are 4096 and then 5000. Only the
            // second means that the whole image has been sent.
            if (sent < 5000) return;
            // The update goes straight on into its wait for the answer.
            ender = std::thread([&] {
                ended_at = Clock::now();
                // Ending the simulator's process plays the part of the pulled plug, while stop()
                // is the user's request. The two must stay apart in the error type: SerialError
                // for the first, CancelledError for the second.
                if (unplug) {
                    ::kill(sim.pid(), SIGTERM);
                } else {
                    update.stop();
                }
            });
        };
        std::exception_ptr error;
        try {
            update.run();
        } catch (...) {
            error = std::current_exception();
        }
        // Taken before the join, so the time spent waiting for the helper thread is not counted.
        // The helper's own time stamp is read only after the join.
        const auto done = Clock::now();
        ASSERT_TRUE(ender.joinable());
        ender.join();
        if (unplug) {
            EXPECT_TRUE(is<tandrel::device::SerialError>(error)) << (error ? message(error) : "");
        } else {
            EXPECT_TRUE(is<tandrel::device::CancelledError>(error))
                << (error ? message(error) : "");
        }
        EXPECT_LT(std::chrono::duration<double>(done - ended_at).count(), 1.0) << unplug;
    }
}

TEST(BleUpdate, StopBeforeRunEndsItAtOnce) {
    TempDir dir;
    Record record;
    // The port doesn't exist, so an attempt to open it would give a SerialError. The
    // CancelledError expected below shows that the earlier stop is noticed first.
    BleUpdate update("/nonexistent/port", write_image(dir, make_image(10)), record.callbacks());
    update.stop();
    EXPECT_THROW(update.run(), tandrel::device::CancelledError);
}

TEST(BleUpdate, BadImageFailsBeforeTheAdapterIsTouched) {
    TempDir dir;
    AdapterSim sim(dir, {});
    write_file(dir.file("empty.bin"), "");
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody
    // does here. The update must refuse it without waiting.
    ASSERT_EQ(::mkfifo(dir.file("fifo.bin").c_str(), 0600), 0);
    // Larger than any adapter image; sparse, so it costs no disk.
    write_file(dir.file("huge.bin"), "x");
    // One byte above the limit, the smallest size that must be refused.
    std::filesystem::resize_file(dir.file("huge.bin"), tandrel::ble::MAX_IMAGE_SIZE + 1);
    struct Case {
        std::string image;
        std::string error;
    };
    for (const Case& c :
         std::vector<Case>{{dir.file("missing.bin"), "Can't open " + dir.file("missing.bin")},
                           {dir.file("empty.bin"), "is empty"},
                           {dir.path(), "Can't open " + dir.path()},
                           // Neither may block nor fill memory.
                           {dir.file("fifo.bin"), "Can't open " + dir.file("fifo.bin")},
                           {"/dev/zero", "Can't open /dev/zero"},
                           {dir.file("huge.bin"), "larger than 4 MiB"}}) {
        Record record;
        const Outcome outcome = run_update(sim.port(), c.image, record);
        ASSERT_TRUE(is<tandrel::ble::BleUpdateError>(outcome.error)) << c.image;
        EXPECT_NE(message(outcome.error).find(c.error), std::string::npos)
            << message(outcome.error);
        // The step never began, so no size was announced for an image that can't be sent.
        EXPECT_TRUE(record.step_begin.empty());
    }
    // Checked after all the cases: the adapter has logged nothing, so the image is examined before
    // any traffic starts.
    EXPECT_TRUE(sim.events().empty());
}

TEST(BleUpdate, PortThatCannotBeOpenedIsASerialError) {
    TempDir dir;
    Record record;
    const Outcome outcome =
        run_update(dir.file("no-such-port"), write_image(dir, make_image(10)), record);
    ASSERT_TRUE(is<tandrel::device::SerialError>(outcome.error));
    // The message must name the port, so that the user can see which path was wrong.
    EXPECT_NE(message(outcome.error).find("Failed to open " + dir.file("no-such-port")),
              std::string::npos);
}

}  // namespace
