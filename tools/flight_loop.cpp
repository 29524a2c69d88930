/*
 * Runs the frames through three stages on three threads: ReadAhead fills input slots, Flight
 * submits and collects on the calling thread, WriteBehind delivers the rendered slots. Slots are
 * reused by index modulo their number, so each side waits on a counter before it touches one
 * again. Flight stops at a frame that fails to come out, but collects what is still in flight;
 * Ending keeps the earliest such frame whichever stage reports it. flight_loop() lets both threads
 * end before it picks the exit code and commits the output.
 */
#include "flight_loop.h"

#include "QelOpenGLEffect.h"
#include "QelOpenGLEffectInFlight.h"
#include "declared.h"
#include "file_watch.h"

#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qelfx {
namespace {

const int kReadSlots = 3;

// Frames read ahead of the effect, each in a slot of its own from its read
// until the effect no longer reads it.
class ReadAhead {
public:
    struct Read {
        InputSet::Next next = InputSet::FRAME;
        std::vector<std::string> messages; // said when this frame's turn comes
        FramePixels pixels;
    };
    ReadAhead(InputSet& inputs, long max_frames) : inputs_(inputs), max_frames_(max_frames)
    {
        thread_ = std::thread([this] { run(); });
    }
    // A read under way is finished before the thread notices stopping_, which it tests where it
    // waits for a slot.
    ~ReadAhead()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    // Frame index, once read; the reader keeps off it until release(index).
    Read& take(long index)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // read_ counts finished reads, so frame 2 is ready at 3. Asking for a frame past the one
        // that ended the input would wait forever, since the reader has left by then.
        changed_.wait(lock, [&] { return read_ > index; });
        return slots_[index % kReadSlots];
    }
    void release(long index)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = index + 1;
        }
        changed_.notify_all();
    }

private:
    void run()
    {
        for (long index = 0; index != max_frames_; ++index) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // With nothing released, frames 0 to 2 are read and frame 3 waits, since it would
                // overwrite slot 0; release(0) lets it go on.
                changed_.wait(lock, [&] { return stopping_ || index - released_ < kReadSlots; });
                if (stopping_) {
                    return;
                }
            }
            Read& slot = slots_[index % kReadSlots];
            slot.messages.clear();
            // Messages stay with the frame and are not said here, because an earlier frame may yet
            // fail and nothing may be said after it.
            capture_messages(&slot.messages);
            slot.next = inputs_.read(index, &slot.pixels);
            capture_messages(nullptr);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                read_ = index + 1;
            }
            changed_.notify_all();
            if (slot.next != InputSet::FRAME) {
                return;
            }
        }
    }

    InputSet& inputs_;
    const long max_frames_;
    Read slots_[kReadSlots];
    std::mutex mutex_;
    std::condition_variable changed_;
    long read_ = 0;
    long released_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// Rendered frames written in order by a thread of their own. After a
// failure nothing more is written.
class WriteBehind {
public:
    WriteBehind(RenderTarget& target, FrameWriter& writer) : target_(target), writer_(writer)
    {
        thread_ = std::thread([this] { run(); });
    }
    // Waits for every frame queued.
    ~WriteBehind()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void push(long index, int slot)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(Item{ index, slot });
        }
        changed_.notify_all();
    }
    // Waits until count frames are written; false when a write failed.
    bool wait_written(long count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A count of zero or less is met at once. A failure also ends the wait, as written_ no
        // longer grows after it.
        changed_.wait(lock, [&] { return failed_ || written_ >= count; });
        return !failed_;
    }
    long written()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }
    // The frame that failed and the message, false while none did.
    bool failure(long* index, std::string* error)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        *index = failed_index_;
        *error = error_;
        return failed_;
    }

private:
    struct Item {
        long index;
        int slot;
    };
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            // closing_ alone does not end the thread: frames still queued are taken first.
            if (queue_.empty()) {
                return;
            }
            const Item item = queue_.front();
            queue_.pop_front();
            // Later items are dropped, not written, which also keeps failed_index_ and error_ at
            // the first failure.
            if (failed_) {
                continue;
            }
            lock.unlock();
            std::string error;
            const bool written = target_.deliver(writer_, item.index, &error, item.slot);
            lock.lock();
            failed_ = !written;
            failed_index_ = item.index;
            error_ = error;
            written_ += written ? 1 : 0;
            changed_.notify_all();
        }
    }

    RenderTarget& target_;
    FrameWriter& writer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    long written_ = 0;
    bool failed_ = false;
    long failed_index_ = -1;
    std::string error_;
    bool closing_ = false;
    std::thread thread_;
};

// The first frame that did not come out, and why.
struct Ending {
    enum Why { NONE, INPUT, RENDER, WRITE, INTERRUPT } why = NONE;
    long frame = LONG_MAX;
    InputSet::Next next = InputSet::END; // INPUT: the read's answer
    std::vector<std::string> messages;

    bool before(long index) const { return frame < index; }
    void at(long index, Why reason, std::vector<std::string> said, InputSet::Next answer = InputSet::FAILED)
    {
        // Stages report out of order: input may end at frame 5 before the write of frame 3 fails,
        // and then 3 replaces 5. For the same frame the first reason stands.
        if (index < frame) {
            frame = index;
            why = reason;
            messages = std::move(said);
            next = answer;
        }
    }
};

class Flight {
public:
    explicit Flight(FlightJob& job)
        : job_(job), slots_(output_slots(job.depth)), reader_(job.inputs, job.options.max_frames),
          writer_(job.target, job.writer)
    {
    }
    // Every frame until one does not come out; the ending.
    Ending run()
    {
        for (long index = 0; index != job_.options.max_frames && !ending_.before(index); ++index) {
            if (!send(index)) {
                break;
            }
            // Frame 0 is collected at once, so its outcome is known before a second frame is
            // submitted. Later frames stay until depth are in flight: at depth 2, submitting frame
            // 2 collects frame 1.
            while (!flying_.empty() && (index == 0 || int(flying_.size()) >= job_.depth)) {
                collect();
            }
            long failed = 0;
            std::string error;
            if (writer_.failure(&failed, &error)) {
                ending_.at(failed, Ending::WRITE, { error });
            }
            job_.progress.frame_done(writer_.written(), false);
        }
        // Frames submitted before the loop stopped still have to come back; collect() queues those
        // that precede the ending.
        while (!flying_.empty()) {
            collect();
        }
        return ending_;
    }
    long written() { return writer_.written(); }
    // Waits for the writes queued: the writer's own thread ends first.
    void finish(Ending* ending)
    {
        // A write can fail after run() has returned, so the ending is settled again once the queue
        // is done.
        writer_.wait_written(pushed_);
        long failed = 0;
        std::string error;
        if (writer_.failure(&failed, &error)) {
            ending->at(failed, Ending::WRITE, { error });
        }
    }

private:
    // Frame index read, handed to the effect and submitted; false when it
    // is not in flight.
    bool send(long index)
    {
        if (interrupted()) {
            ending_.at(index, Ending::INTERRUPT, {});
            return false;
        }
        ReadAhead::Read& read = reader_.take(index);
        if (read.next != InputSet::FRAME) {
            ending_.at(index, Ending::INPUT, read.messages, read.next);
            return false;
        }
        for (const std::string& message : read.messages) {
            error_message(message);
        }
        // The slot was last used by frame index - slots_, which must be written before it is
        // rendered over. At depth 2 there are 4 slots: frame 5 takes slot 1 and waits for 2
        // written frames, 0 and 1.
        if (!writer_.wait_written(index - slots_ + 1)) {
            return false; // said at the collect after the failed write
        }
        std::vector<std::string> said;
        capture_messages(&said);
        const bool handed = job_.inputs.hand(job_.ref.faces(), read.pixels, index);
        capture_messages(nullptr);
        if (!handed) {
            ending_.at(index, Ending::INPUT, said);
            return false;
        }
        set_frame_params(job_.options, job_.ref, job_.inputs, index);
        const bool submitted = job_.target.submit(job_.in_flight, int(index % slots_));
        // Not before submit(): the pixels handed over must stay untouched until then, and a
        // release lets the reader refill the slot.
        reader_.release(index);
        if (!submitted) {
            ending_.at(index, Ending::RENDER, {});
            return false;
        }
        flying_.push_back(index);
        return true;
    }
    void collect()
    {
        const long index = flying_.front();
        flying_.pop_front();
        unsigned char* output = nullptr;
        const int slot = int(index % slots_);
        // Frames are collected in the order submitted, so a buffer other than this frame's slot
        // counts as a failed render.
        const bool rendered = job_.in_flight->CollectFrame(&output) == 0 && output == job_.target.first_buffer(slot);
        if (index == 0 && !rendered) {
            explain_refused_snippet(job_.options, job_.ref.declared);
        } else if (index == 0) {
            release_held_log(Held::SHOW);
        }
        if (!rendered) {
            ending_.at(index, Ending::RENDER, {});
        } else if (!ending_.before(index)) {
            // Frames after the ending come back too but are dropped, so the output has no gap.
            writer_.push(index, slot);
            ++pushed_;
        }
    }

    FlightJob& job_;
    const int slots_;
    ReadAhead reader_;
    WriteBehind writer_;
    std::deque<long> flying_;
    Ending ending_;
    long pushed_ = 0;
};

void say(const std::vector<std::string>& messages)
{
    for (const std::string& message : messages) {
        error_message(message);
    }
}

} // namespace

void set_frame_params(Options& options, EngineRef& ref, const InputSet& inputs, long index)
{
    for (Param& param : options.params) {
        if (param.animated()) {
            // Constant parameters are skipped. The index counts from the run's start, so with
            // first_frame 10, frame 2 is evaluated at 12.
            param.evaluate(options.first_frame + index, inputs.fps());
            set_param(ref.effect, param);
        }
    }
}

int flight_loop(FlightJob& job)
{
    Ending ending;
    long frames = 0;
    {
        // The inner block joins both threads before the ending is acted on, so the writer is no
        // longer in use when commit() runs.
        Flight flight(job);
        ending = flight.run();
        flight.finish(&ending);
        frames = flight.written();
    }
    std::string error;
    switch (ending.why) {
    case Ending::RENDER:
        error_message("the effect failed on frame " + std::to_string(ending.frame + 1) + " (see the messages above)");
        return kExitFailure;
    case Ending::WRITE:
    case Ending::INTERRUPT:
        say(ending.messages);
        return kExitFailure;
    case Ending::INPUT:
        say(ending.messages);
        // An input that was CUT after some frames still has them committed below, yet the exit
        // code at the end is a failure.
        if (ending.next == InputSet::FAILED || (ending.next == InputSet::CUT && frames == 0)) {
            return kExitFailure;
        }
        break;
    case Ending::NONE:
        break;
    }
    job.progress.frame_done(frames, true);
    if (frames == 0) {
        error_message("no frames: a stream or sequence ended before its first frame");
        return kExitFailure;
    }
    if (!job.writer.commit(&error)) {
        error_message(error);
        return kExitFailure;
    }
    return ending.why == Ending::INPUT && ending.next == InputSet::CUT ? kExitFailure : kExitOk;
}

} // namespace qelfx
