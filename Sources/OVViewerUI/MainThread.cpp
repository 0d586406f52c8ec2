#include "OVViewerUI/MainThread.hpp"

#include <deque>
#include <mutex>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>

namespace ov::MainThread {

namespace {

// The event that tells the receiver its queue has work; it carries nothing.
const QEvent::Type drainEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class Receiver;

// Threads: shared by every poster and the main thread; all of it under lock.
struct Queue {
    std::mutex lock;
    Receiver* receiver = nullptr; // on the main thread; cleared by its destructor
    std::deque<std::function<void()>> work;
    QEvent* scheduled = nullptr; // the drain event on its way, known by its address alone
};

// Never destroyed: engine threads may still post while the process ends.
Queue& queue() {
    static Queue& shared = *new Queue;
    return shared;
}

// Posts a drain event unless one is on its way; under the queue's lock, the receiver there.
void schedule();

// Lives on the main thread, a child of the application object.
class Receiver : public QObject {
public:
    explicit Receiver(QObject* parent) : QObject(parent) {}
    ~Receiver() override {
        std::deque<std::function<void()>> dropped; // ends after the lock is let go
        std::lock_guard guard(queue().lock);
        queue().receiver = nullptr;
        queue().scheduled = nullptr; // Qt deletes it with the receiver
        dropped.swap(queue().work);
    }

    // The drain event is told by its address: reading it here would read what the posting thread
    // wrote, handed over by Qt's event queue alone.
    bool event(QEvent* event) override {
        bool ours = false;
        {
            std::lock_guard guard(queue().lock);
            ours = event == queue().scheduled;
            if (ours) queue().scheduled = nullptr;
        }
        if (!ours) return QObject::event(event);
        drain();
        return true;
    }

private:
    // One piece of work at a time. While there is more, a drain event is on its way before the
    // work runs, so that work which runs an event loop of its own (a modal dialog) has the rest
    // run inside it, in the same order.
    void drain() {
        const QPointer<Receiver> alive(this);
        while (alive) {
            std::function<void()> next;
            {
                std::lock_guard guard(queue().lock);
                if (queue().work.empty()) return;
                next = std::move(queue().work.front());
                queue().work.pop_front();
                if (!queue().work.empty()) schedule();
            }
            next();
        }
    }
};

void schedule() {
    if (queue().scheduled) return;
    queue().scheduled = new QEvent(drainEvent);
    // Under the lock: the receiver cannot go meanwhile.
    QCoreApplication::postEvent(queue().receiver, queue().scheduled);
}

} // namespace

void prepare() {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return;
    std::lock_guard guard(queue().lock);
    if (!queue().receiver) queue().receiver = new Receiver(application);
}

void post(std::function<void()> work) {
    std::unique_lock guard(queue().lock);
    if (!queue().receiver) {
        guard.unlock();
        return; // the work ends here, outside the lock
    }
    queue().work.push_back(std::move(work));
    schedule();
}

} // namespace ov::MainThread
