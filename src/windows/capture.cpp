#include "windows/capture.h"

#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/base64.h"
#include "platform/logging.h"
#include "shell/executor.h"

namespace windows::capture {

namespace {

// The one answer of a capture: whichever of the snapshot and the time-out comes first gives it.
class Answer {
public:
    explicit Answer(Done done) : done_(std::move(done)) {}
    void give(common::Expected<std::string> jpeg) {
        Done done;
        {
            std::lock_guard lock(mutex_);
            if (!done_) return;
            done = std::move(done_);
            done_ = nullptr;
        }
        if (!jpeg) return done(common::unexpected(jpeg.error()));
        platform::logging::info("captured {} bytes ({})", jpeg->size(), MEDIA_TYPE);
        done(fmt::format("data:{};base64,{}", MEDIA_TYPE, common::base64::encode(*jpeg)));
    }

private:
    std::mutex mutex_;
    Done done_;
};

// The snapshot's end of the capture: answers "capture failed" when it goes away without a value.
struct Sender {
    std::shared_ptr<Answer> answer;
    bool sent = false;
    ~Sender() {
        if (!sent) answer->give(common::unexpected("capture failed"));
    }
};

}  // namespace

void capture(shell::App& app, const std::string& label, Done done, std::chrono::milliseconds timeout) {
    auto answer = std::make_shared<Answer>(std::move(done));
    app.run_on_main([&app, label, answer, timeout] {
        // The time-out answers on the main thread too, so the two never race for the page.
        const auto timer = app.executor().after(timeout, [&app, answer] {
            app.post([answer] { answer->give(common::unexpected("capture timed out")); });
        });
        if (timer == 0) return answer->give(common::unexpected("capture failed"));
        auto sender = std::make_shared<Sender>();
        sender->answer = answer;
        app.snapshot(label, [&app, sender, timer](common::Expected<std::string> jpeg) {
            sender->sent = true;
            app.executor().cancel(timer);
            sender->answer->give(std::move(jpeg));
        });
    });
}

}  // namespace windows::capture
