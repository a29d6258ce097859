/*
 * Takes a recording from start to a finished WAV file. A stop or cancel goes through stopAndWait,
 * which asks the platform to stop and blocks on a semaphore until a delegate callback signals it;
 * an interruption instead lets the recorder go and stops it in the background. mutex_ guards the
 * shared state but is never held while waiting, since the callbacks take it too. A start is
 * refused while stopping_ is set or abandoned_ is above zero.
 */
#include "im/media/TLAudioRecorder.h"

#include <cmath>
#include <filesystem>

#include "im/media/TLMediaErrors.h"
#include "platform/dispatch/Queue.h"
#include "platform/media/AudioSession.h"

namespace dispatch = platform::dispatch;
namespace media = platform::media;
using namespace TLMediaErrors;

namespace {

// Keeps fractions of a second, so 400 ms gives 0.4; the rounding is left to the callers.
double secondsBetween(dispatch::TimePoint from, dispatch::TimePoint to) {
    return std::chrono::duration<double>(to - from).count();
}

void deactivateSession() {
    (void)media::AudioSession::shared().setActive(false);
}

}  // namespace

std::shared_ptr<TLAudioRecorder> TLAudioRecorder::create() {
    return std::shared_ptr<TLAudioRecorder>(new TLAudioRecorder());
}

bool TLAudioRecorder::isCanRecording() const {
    std::lock_guard l(mutex_);
    // Before the first stop there is nothing to wait for. The limit is inclusive: with an interval
    // of 1.0, exactly one second after the stop is enough. Only stopAndWait sets endDate_, so an
    // abandoned recording starts no interval.
    return !endDate_ || secondsBetween(*endDate_, dispatch::clock().now()) >= recordInterval_;
}

std::shared_ptr<TLAudioRecorderDelegate> TLAudioRecorder::delegate() const {
    std::lock_guard l(mutex_);
    return delegate_.lock();
}

// Also false while a stop waits for its report, and after a stop that timed out.
bool TLAudioRecorder::recordFinishFlag() const {
    std::lock_guard l(mutex_);
    return recordFinishFlag_;
}

bool TLAudioRecorder::isRecordStoping() const {
    std::lock_guard l(mutex_);
    // stopping_ covers a stop that a caller waits for, abandoned_ the recorders that
    // cancelCurrentRecording handed to the background queue.
    return stopping_ || abandoned_ > 0;
}

bool TLAudioRecorder::isRecording() const {
    std::lock_guard l(mutex_);
    return recorder_ && recorder_->isRecording();
}

// The checks that refuse a start come before cancelCurrentRecording, so a refused call leaves a
// running recording alone. They must also precede it because it raises abandoned_, which would
// make this very start refuse itself.
TLErrorPtr TLAudioRecorder::startRecordingWithPreparePath(const std::string& path) {
    if (isRecordStoping()) return make(kStopInProgressCode, kStopInProgress);
    if (!isCanRecording()) return make(kTooSoonCode, kTooSoon);
    if (path.empty()) return make(kNoPathCode, kNoRecordPath);
    cancelCurrentRecording();

    // "voice.amr" becomes "voice.wav"; a name without an extension gets one.
    const std::string file = std::filesystem::path(path).replace_extension("wav").string();
    auto recorder = media::AudioRecorder::create(file, recordSetting(), nullptr);
    {
        std::lock_guard l(mutex_);
        recorder_ = recorder;
    }
    if (!recorder) return make(kInitFailedCode, kRecorderInitFailed);
    if (auto ec = media::AudioSession::shared().setCategory(media::AudioCategory::Record))
        return TLError::errorWithNSError(ec);
    recorder->setMeteringEnabled(true);
    recorder->setDelegate(weak_from_this());
    // A device that cannot capture fails here rather than leave a recording that never ran.
    if (!recorder->record()) {
        std::lock_guard l(mutex_);
        // An interruption may have taken the recorder out already, so only this call's own
        // recorder is cleared.
        if (recorder_ == recorder) recorder_.reset();
        return make(kInitFailedCode, kRecorderInitFailed);
    }
    (void)media::AudioSession::shared().setActive(true);
    std::lock_guard l(mutex_);
    // Taken once the device records, so the time spent on setup does not count towards the
    // duration.
    startDate_ = dispatch::clock().now();
    return nullptr;
}

// Shared first half of each stop and cancel that waits. When it answers a recorder, stopping_ is
// still true and the caller must clear it after its own clean-up; when it answers nothing, no
// state has changed.
std::optional<std::pair<std::shared_ptr<media::AudioRecorder>, bool>>
TLAudioRecorder::stopAndWait() {
    std::shared_ptr<media::AudioRecorder> recorder;
    std::shared_ptr<dispatch::Semaphore> sem;
    {
        // Checked and taken at once: an interruption may abandon the recorder at any moment.
        std::lock_guard l(mutex_);
        if (!recorder_ || !recorder_->isRecording()) return std::nullopt;
        recorder = recorder_;
        stopping_ = true;
        // Cleared first, so that a wait that times out counts as a failed recording.
        recordFinishFlag_ = false;
        // A new semaphore for each stop keeps a late signal meant for an earlier one from waking
        // this one. It is in place before stop(), because the finish callback ignores a report
        // when no semaphore is set.
        sem = recordStopSem_ = std::make_shared<dispatch::Semaphore>(0);
    }
    // Called without the lock, which the finish callback takes.
    recorder->stop();
    sem->waitFor(kPlatformWait);
    std::lock_guard l(mutex_);
    recordStopSem_.reset();
    // Set after a time-out or a failure as well, so the record interval runs from here in those
    // cases too.
    endDate_ = dispatch::clock().now();
    return std::pair{recorder, recordFinishFlag_};
}

std::optional<std::string> TLAudioRecorder::stopRecordingForDuration(int64_t* duration,
                                                                     TLErrorPtr* error) {
    // Zeroed first, so that a stop that finds nothing or fails reports 0.
    if (duration) *duration = 0;
    auto stopped = stopAndWait();
    if (!stopped) {
        TLSetError(error, make(kNotStartedCode, kNotStarted));
        return std::nullopt;
    }
    auto [recorder, ok] = *stopped;
    std::optional<std::string> path;
    {
        std::lock_guard l(mutex_);
        const double seconds = startDate_ ? secondsBetween(*startDate_, *endDate_) : 0;
        // During the wait an interruption may have let this recorder go, so the slot is cleared
        // only if it still holds it.
        if (recorder_ == recorder) recorder_.reset();
        stopping_ = false;
        if (!ok) {
            TLSetError(error, make(kFailedCode, kRecordFailed));
        } else {
            startDate_.reset();
            if (seconds < recordMinDuration_) {
                // A refused recording is cut to whole seconds, not rounded: with a minimum of 2.0,
                // 1.7 seconds gives 1.
                if (duration) *duration = static_cast<int64_t>(seconds);
                TLSetError(error, make(kTooShortCode, kTooShort));
            } else {
                // Adding a half before the cut rounds half up: 2.49 becomes 2.99 and gives 2, 2.5
                // becomes 3.0 and gives 3.
                if (duration) *duration = static_cast<int64_t>(seconds + 0.5);
                path = recorder->url().string();
            }
        }
    }
    deactivateSession();
    return path;
}

std::optional<std::string> TLAudioRecorder::cancelRecordingForDuration(int64_t* duration) {
    if (duration) *duration = 0;
    std::optional<std::string> path;
    std::shared_ptr<media::AudioRecorder> recorder;
    if (auto stopped = stopAndWait()) {
        const bool ok = stopped->second;
        recorder = stopped->first;
        std::lock_guard l(mutex_);
        // No minimum applies here: a recording of 0.3 seconds still gives its path, with a
        // duration of 0.
        if (ok) {
            const double seconds = startDate_ ? secondsBetween(*startDate_, *endDate_) : 0;
            startDate_.reset();
            if (duration) *duration = static_cast<int64_t>(seconds + 0.5);
            path = recorder->url().string();
        }
    }
    {
        std::lock_guard l(mutex_);
        if (!recorder || recorder_ == recorder) recorder_.reset();
        stopping_ = false;
    }
    deactivateSession();
    return path;
}

// Does nothing when no recorder records, so an earlier file is not deleted.
void TLAudioRecorder::cancelRecording() {
    auto stopped = stopAndWait();
    if (!stopped) return;
    auto recorder = stopped->first;
    // Deleted while stopping_ is still set, so that no new recording can start on the same path
    // before the old file is gone.
    recorder->deleteRecording();
    {
        std::lock_guard l(mutex_);
        if (recorder_ == recorder) recorder_.reset();
        stopping_ = false;
    }
    deactivateSession();
}

void TLAudioRecorder::cancelCurrentRecording() {
    std::shared_ptr<media::AudioRecorder> recorder;
    std::shared_ptr<dispatch::Semaphore> waiting;
    {
        // The recorder is let go at once, so that no stop or cancel reaches it from now on; a
        // stop already waiting for it is woken as failed, since the platform will not report.
        std::lock_guard l(mutex_);
        if (!recorder_) return;
        recorder = std::move(recorder_);
        // Raised under the same lock that empties the slot, so no start can slip in between; the
        // background job lowers it again.
        ++abandoned_;
        if (stopping_) {
            recordFinishFlag_ = false;
            waiting = recordStopSem_;
        }
    }
    recorder->setDelegate({});
    if (waiting) waiting->signal();
    // The abandoned recorder counts as stopping only until its stop is done, so that an
    // interruption never leaves the recorder stuck.
    std::weak_ptr<TLAudioRecorder> weak = weak_from_this();
    // The job owns the recorder until its stop is done, but holds this object only weakly, so a
    // queued stop does not prolong its life.
    dispatch::Queue::global().async([weak, recorder] {
        recorder->setDelegate({});
        recorder->stop();
        if (auto self = weak.lock()) {
            std::lock_guard l(self->mutex_);
            --self->abandoned_;
        }
    });
}

void TLAudioRecorder::audioRecorderDidFinishRecording(media::AudioRecorder& recorder,
                                                      bool successfully) {
    std::shared_ptr<dispatch::Semaphore> sem;
    {
        std::lock_guard l(mutex_);
        // A report counts only for the current recorder and only while a stop waits. One that
        // comes after a time-out finds no semaphore and is dropped.
        if (recorder_.get() != &recorder || !recordStopSem_) return;
        recordFinishFlag_ = successfully;
        sem = recordStopSem_;
    }
    // Signalled through the local copy, since the woken stop clears recordStopSem_.
    sem->signal();
}

// Fails a waiting stop at once. The error then goes to the delegate, which is called without the
// lock so that it may call back into this object; without a delegate the recording is abandoned on
// a background queue.
void TLAudioRecorder::audioRecorderEncodeErrorDidOccur(media::AudioRecorder& recorder,
                                                       const std::string& error) {
    std::shared_ptr<dispatch::Semaphore> sem;
    std::shared_ptr<TLAudioRecorderDelegate> delegate;
    {
        std::lock_guard l(mutex_);
        if (recorder_.get() == &recorder) {
            recordFinishFlag_ = false;
            sem = recordStopSem_;
        }
        delegate = delegate_.lock();
    }
    if (sem) sem->signal();
    if (delegate) {
        delegate->audioRecorderEncodeErrorDidOccur(*this,
                                                   TLError::errorWithCode(kFailedCode, error));
    } else {
        std::weak_ptr<TLAudioRecorder> weak = weak_from_this();
        dispatch::Queue::global().async([weak] {
            if (auto self = weak.lock()) self->cancelCurrentRecording();
        });
    }
}

void TLAudioRecorder::audioRecorderBeginInterruption(media::AudioRecorder&) {
    cancelCurrentRecording();
}

std::shared_ptr<media::AudioRecorder> TLAudioRecorder::recorder() const {
    std::lock_guard l(mutex_);
    return recorder_;
}

// Empty before the first start, and again once stopRecordingForDuration or
// cancelRecordingForDuration has ended a recording that went well.
std::optional<dispatch::TimePoint> TLAudioRecorder::startDate() const {
    std::lock_guard l(mutex_);
    return startDate_;
}

std::optional<dispatch::TimePoint> TLAudioRecorder::endDate() const {
    std::lock_guard l(mutex_);
    return endDate_;
}

double TLAudioRecorder::recordInterval() const {
    std::lock_guard l(mutex_);
    return recordInterval_;
}

// Read at each check, so a change also applies to the interval already running.
void TLAudioRecorder::setRecordInterval(double seconds) {
    std::lock_guard l(mutex_);
    recordInterval_ = seconds;
}

double TLAudioRecorder::recordMinDuration() const {
    std::lock_guard l(mutex_);
    return recordMinDuration_;
}

// Compared when the recording stops, so a change during a recording still counts for it.
void TLAudioRecorder::setRecordMinDuration(double seconds) {
    std::lock_guard l(mutex_);
    recordMinDuration_ = seconds;
}

// Takes the lock itself, so it must not be called with mutex_ held. It answers a copy; changing
// that does not change later recordings.
media::AudioRecorderSettings TLAudioRecorder::recordSetting() {
    std::lock_guard l(mutex_);
    if (!recordSetting_) {
        media::AudioRecorderSettings s;
        s.sampleRate = 8000.0;
        s.formatId = media::kAudioFormatLinearPCM;
        s.bitDepth = 16;
        s.channels = 1;
        recordSetting_ = s;
    }
    return *recordSetting_;
}

void TLAudioRecorder::setRecordSetting(media::AudioRecorderSettings settings) {
    std::lock_guard l(mutex_);
    recordSetting_ = settings;
}

void TLAudioRecorder::setDelegate(std::weak_ptr<TLAudioRecorderDelegate> delegate) {
    std::lock_guard l(mutex_);
    delegate_ = std::move(delegate);
}
