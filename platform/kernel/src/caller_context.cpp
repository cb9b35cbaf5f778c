// The calling process: the thread-local caller context, the in-process implementation, user
// events, and thread objects (of user threads and of the machine's own threads).

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <shared_mutex>
#include <vector>

#include "standin/sync.h"
#include "internal.h"
#include "standin/kernel/memory.h"

namespace standin::kernel {
namespace {

// The calling thread's caller context. Null means the thread runs in the system process.
// CallerScope and swapCaller set it and restore it.
thread_local CallerContext* tCaller = nullptr;

// Ids for in-process contexts constructed with id 0. fetch_add returns the old value, so the first
// such context gets 1000 and the next gets 1001.
std::atomic<std::uint32_t> gNextProcessId{1000};

struct SystemThreads {
    standin::Mutex mu;
    std::uint64_t generation = 1;
};

SystemThreads& systemThreads() {
    // Allocated once and never deleted, so it stays usable even from static destructors.
    static SystemThreads* s = new SystemThreads;
    return *s;
}

struct ThreadSlot {
    // A slot whose generation differs from SystemThreads::generation holds a block that went away
    // with a reset.
    std::uint64_t generation = 0;
    void* block = nullptr;
};
thread_local ThreadSlot tSystemThread;

constexpr std::uint32_t kSystemProcessId = 4;
constexpr ULONG kBugCheckInvalidProcessAttach = 0x05;
constexpr ULONG kBugCheckInvalidProcessDetach = 0x06;

// A process object: a kernel object for as long as the process lives (the table's reference)
// or the kernel holds one. Attached threads hold its rundown shared; its end takes it whole.
struct ProcessObject {
    std::uint32_t processId = 0;
    std::uint64_t generation = 0;
    // Each thread holds this shared from KeStackAttachProcess to KeUnstackDetachProcess.
    // processEnded takes it exclusively, so it waits until every attached thread has detached.
    std::shared_mutex rundown;
    std::atomic<bool> ended{false};
    // The process's own context, which AttachedCaller reaches through target(). It is reset under
    // the exclusive rundown once the process ends.
    std::shared_ptr<CallerContext> attached;  // under rundown
};

struct ProcessTable {
    standin::Mutex mu;
    // At most one object per id. The entry is the table's kernel reference; processEnded removes
    // it and resetThreads clears it.
    std::map<std::uint32_t, ProcessObject*> live;
};

ProcessTable& processTable() {
    static auto* t = new ProcessTable;
    return *t;
}

// The context of a thread attached to another process: the process's views and handles, the
// thread's own thread object.
class AttachedCaller final : public CallerContext {
  public:
    // thread is null when the attaching thread had no caller context.
    AttachedCaller(CallerContext* thread, ProcessObject* process)
        : thread_(thread), process_(process) {}

    std::uint32_t processId() const override { return process_->processId; }
    void* mapRegion(int fd, std::size_t size) override {
        CallerContext* c = target();
        // After the process has ended, target() is null and the mapping fails with null.
        return c ? c->mapRegion(fd, size) : nullptr;
    }
    bool unmapRegion(void* address, std::size_t size) override {
        // A process that has ended took its views with it.
        CallerContext* c = target();
        return c ? c->unmapRegion(address, size) : true;
    }
    EventLookup lookupEvent(HANDLE handle) override {
        CallerContext* c = target();
        // An ended process has no handles, so the lookup comes back empty.
        return c ? c->lookupEvent(handle) : EventLookup{};
    }
    void* currentThreadObject() override {
        // The thread object stays the attaching thread's own, or the machine thread's when it
        // attached without a caller.
        return thread_ ? thread_->currentThreadObject() : detail::systemThreadObject();
    }
    // Hands out the target process's context, not this wrapper, so a process object created while
    // attached refers to the target.
    std::shared_ptr<CallerContext> attachedContext() override { return process_->attached; }

  private:
    CallerContext* target() {
        // Suppose a thread of process 1000 attaches to process 1000. It keeps using its own
        // context, even when the process object's attached pointer is empty.
        if (thread_ && thread_->processId() == process_->processId) return thread_;
        return process_->attached.get();
    }

    CallerContext* thread_;
    ProcessObject* process_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
void* createThreadObject(KPRIORITY priority) {
    // A raw block, initialised, then registered with one kernel reference. The destroy callback
    // frees it when the last reference goes or the kernel objects are reset.
    auto* block = new unsigned char[kThreadObjectSize];
    initThreadObject(block, priority);
    registerKernelObject(block, [block] { delete[] block; });
    return block;
}

CallerContext* currentCaller() {
    return tCaller;
}

// Saves the previous caller and restores it on destruction, so scopes nest and must end in reverse
// order.
CallerScope::CallerScope(CallerContext* caller) : previous_(tCaller) {
    tCaller = caller;
}
CallerScope::~CallerScope() {
    tCaller = previous_;
}

namespace detail {

// Returns the previous caller for the caller to restore later; KeStackAttachProcess keeps it in
// the APC state.
CallerContext* swapCaller(CallerContext* caller) {
    CallerContext* previous = tCaller;
    tCaller = caller;
    return previous;
}

void* systemThreadObject() {
    auto& s = systemThreads();
    std::lock_guard lk(s.mu);
    // A block is created on a thread's first call and again after each reset. Otherwise the cached
    // block is returned.
    if (tSystemThread.generation != s.generation || !tSystemThread.block) {
        // Machine threads keep their thread objects until the machine is reset.
        tSystemThread = ThreadSlot{s.generation, createThreadObject(kDefaultThreadPriority)};
    }
    return tSystemThread.block;
}

void resetThreads() {
    {
        auto& s = systemThreads();
        std::lock_guard lk(s.mu);
        ++s.generation;  // the objects themselves went with the machine's kernel objects
        // Only the calling thread's caller is cleared; other threads keep theirs.
        tCaller = nullptr;
    }
    auto& t = processTable();
    std::lock_guard lk(t.mu);
    // The entries are dropped without releasing their references.
    t.live.clear();  // so did the process objects
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
InProcessCallerContext::InProcessCallerContext(std::uint32_t processId)
    : processId_(processId ? processId : gNextProcessId.fetch_add(1)) {}

InProcessCallerContext::~InProcessCallerContext() {
    // Called before mu_ is taken. processEnded waits for attached threads to detach, and they may
    // still be inside this context's methods, which take mu_.
    processEnded(processId_);
    std::lock_guard lk(mu_);
    for (auto& [address, size] : views_) munmap(address, size);
    views_.clear();
    for (auto& [h, entry] : handles_)
        if (entry.fd >= 0) close(entry.fd);
    handles_.clear();
    // A thread object the kernel still references outlives the process.
    for (auto& [id, t] : threadObjects_) detail::releaseKernelObject(t.block, t.generation);
    threadObjects_.clear();
}

void* InProcessCallerContext::mapRegion(int fd, std::size_t size) {
    std::lock_guard lk(mu_);
    // failNextMappings(2) makes the next two calls return null without calling mmap; the third
    // maps.
    if (failMappings_ > 0) {
        --failMappings_;
        return nullptr;
    }
    // The view is recorded by address so that unmapRegion and the destructor can undo it.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return nullptr;
    views_.emplace(p, size);
    return p;
}

bool InProcessCallerContext::unmapRegion(void* address, std::size_t size) {
    std::lock_guard lk(mu_);
    auto it = views_.find(address);
    // Only an exact address and size unmaps. A partial range or an unknown address returns false
    // and leaves the view mapped.
    if (it == views_.end() || it->second != size) return false;
    munmap(address, size);
    views_.erase(it);
    return true;
}

EventLookup InProcessCallerContext::lookupEvent(HANDLE handle) {
    std::lock_guard lk(mu_);
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == handles_.end()) return {STATUS_INVALID_HANDLE, -1};
    if (!it->second.isEvent) return {STATUS_OBJECT_TYPE_MISMATCH, -1};
    // A duplicate, so the receiver owns and closes it independently of closeHandle on this handle.
    int fd = dup(it->second.fd);
    if (fd < 0) return {STATUS_INSUFFICIENT_RESOURCES, -1};
    return {STATUS_SUCCESS, fd};
}

void* InProcessCallerContext::currentThreadObject() {
    std::lock_guard lk(mu_);
    // One thread object per OS thread. It is recreated when the kernel-object generation has
    // changed, since the old block went with the reset.
    auto& t = threadObjects_[std::this_thread::get_id()];
    std::uint64_t generation = detail::kernelObjectGeneration();
    if (!t.block || t.generation != generation)
        t = ThreadObject{createThreadObject(kDefaultThreadPriority), generation};
    return t.block;
}

// An aliasing pointer with an empty owner: it never deletes this, and its use count is 0.
std::shared_ptr<CallerContext> InProcessCallerContext::attachedContext() {
    // Not owned: the process object lets go of it when this process ends.
    return std::shared_ptr<CallerContext>(std::shared_ptr<CallerContext>(), this);
}

// First the object leaves the table. Then, with the rundown held exclusively, it is marked ended
// and drops the context, so an AttachedCaller sees either the live context or null.
void processEnded(std::uint32_t processId) {
    ProcessObject* process = nullptr;
    {
        auto& t = processTable();
        std::lock_guard lk(t.mu);
        auto it = t.live.find(processId);
        if (it != t.live.end()) {
            process = it->second;
            t.live.erase(it);
        }
    }
    if (process != nullptr) {
        std::unique_lock rundown(process->rundown);
        process->ended.store(true);
        process->attached.reset();
    }
    pages::processGone(processId);
    // Drops the table's reference. Kernel references taken with ObReferenceObject keep the object
    // alive; after a reset the generation no longer matches and nothing happens.
    if (process != nullptr) detail::releaseKernelObject(process, process->generation);
}

HANDLE InProcessCallerContext::addEvent(int eventFd) {
    std::lock_guard lk(mu_);
    std::uintptr_t h = nextHandle_;
    // Handles step by 4 from nextHandle_, so a closed handle's value is never handed out again.
    nextHandle_ += 4;
    // The context keeps its own duplicate of the descriptor. If dup fails the entry holds -1, and
    // lookupEvent later reports STATUS_INSUFFICIENT_RESOURCES for it.
    handles_[h] = HandleEntry{true, dup(eventFd)};
    return reinterpret_cast<HANDLE>(h);
}

HANDLE InProcessCallerContext::addOtherObject() {
    std::lock_guard lk(mu_);
    std::uintptr_t h = nextHandle_;
    nextHandle_ += 4;
    // A non-event object: lookupEvent reports STATUS_OBJECT_TYPE_MISMATCH for its handle.
    handles_[h] = HandleEntry{false, -1};
    return reinterpret_cast<HANDLE>(h);
}

void InProcessCallerContext::closeHandle(HANDLE handle) {
    std::lock_guard lk(mu_);
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
    // Closing an unknown or already closed handle does nothing.
    if (it == handles_.end()) return;
    if (it->second.fd >= 0) close(it->second.fd);
    handles_.erase(it);
}

std::size_t InProcessCallerContext::mappedViews() const {
    std::lock_guard lk(mu_);
    return views_.size();
}

void InProcessCallerContext::failNextMappings(unsigned count) {
    std::lock_guard lk(mu_);
    failMappings_ = count;
}

void InProcessCallerContext::setCurrentThreadPriority(KPRIORITY priority) {
    // Goes through currentThreadObject, so the thread's object is created first if there is none.
    setThreadObjectPriority(currentThreadObject(), priority);
}

// ---------------------------------------------------------------------------------------------
UserEvent::UserEvent(bool manualReset, bool initialState) : manualReset_(manualReset) {
    // The counter starts at 1 when signalled. Being non-blocking, reads and writes return rather
    // than wait. If eventfd fails, fd_ is -1.
    fd_ = eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
}

UserEvent::~UserEvent() {
    if (fd_ >= 0) close(fd_);
}

void UserEvent::set() {
    std::uint64_t one = 1;
    // Each set adds 1; any count above 0 reads as signalled.
    ssize_t w = write(fd_, &one, sizeof one);
    (void)w;
}

void UserEvent::reset() {
    std::uint64_t v;
    // One read on an eventfd returns the whole counter and zeroes it. The next read fails with
    // EAGAIN and ends the loop.
    while (read(fd_, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
}

bool UserEvent::isSignalled() const {
    pollfd p{fd_, POLLIN, 0};
    // A zero time-out only looks at the current state.
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

bool UserEvent::wait(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN)) return false;
    // An auto-reset event consumes the signal by reading. If another waiter read it first, the
    // read fails and the wait reports false.
    if (!manualReset_) {
        std::uint64_t v;
        if (read(fd_, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return false;
    }
    return true;
}

}  // namespace standin::kernel

// ---------------------------------------------------------------------------------------------
using namespace standin;
using namespace standin::kernel;

extern "C" PKTHREAD NTAPI KeGetCurrentThread(void) {
    CallerContext* caller = currentCaller();
    // Threads outside any caller context get the machine thread's object.
    void* block = caller ? caller->currentThreadObject() : detail::systemThreadObject();
    return static_cast<PKTHREAD>(block);
}

extern "C" PETHREAD NTAPI PsGetCurrentThread(void) {
    return reinterpret_cast<PETHREAD>(KeGetCurrentThread());
}

extern "C" HANDLE NTAPI PsGetCurrentProcessId(void) {
    // Outside any caller's context a thread runs in the system process.
    CallerContext* caller = currentCaller();
    return ULongToHandle(caller ? caller->processId() : kSystemProcessId);
}

extern "C" PEPROCESS NTAPI PsGetCurrentProcess(void) {
    CallerContext* caller = currentCaller();
    // With no caller, every thread shares the system process, id 4.
    const std::uint32_t id = caller ? caller->processId() : kSystemProcessId;
    const std::uint64_t generation = detail::kernelObjectGeneration();
    auto& t = processTable();
    std::lock_guard lk(t.mu);
    auto it = t.live.find(id);
    // A live object is reused only within the current kernel-object generation. One left from
    // before a reset is replaced.
    if (it != t.live.end() && it->second->generation == generation)
        return reinterpret_cast<PEPROCESS>(it->second);
    auto* process = new ProcessObject;
    process->processId = id;
    process->generation = generation;
    // With no caller, attached stays empty.
    if (caller) process->attached = caller->attachedContext();
    registerKernelObject(process, [process] { delete process; });
    // This table entry holds the reference registered with count 1; processEnded releases it.
    t.live[id] = process;
    return reinterpret_cast<PEPROCESS>(process);
}

extern "C" HANDLE NTAPI PsGetProcessId(PEPROCESS Process) {
    return ULongToHandle(reinterpret_cast<ProcessObject*>(Process)->processId);
}

extern "C" NTSTATUS NTAPI PsGetProcessExitStatus(PEPROCESS Process) {
    // STATUS_PENDING while the process runs, STATUS_SUCCESS once processEnded has run.
    return reinterpret_cast<ProcessObject*>(Process)->ended.load() ? STATUS_SUCCESS
                                                                   : STATUS_PENDING;
}

extern "C" VOID NTAPI KeStackAttachProcess(PRKPROCESS Process, PRKAPC_STATE ApcState) {
    if (!Process || !ApcState) {
        detail::bugCheck(kBugCheckInvalidProcessAttach, "KeStackAttachProcess without a process");
        return;
    }
    if (!detail::requireIrqlAtMost(APC_LEVEL, "KeStackAttachProcess")) return;
    auto* process = reinterpret_cast<ProcessObject*>(Process);
    // Held until the matching detach; processEnded of this process blocks meanwhile.
    process->rundown.lock_shared();
    auto* attached = new AttachedCaller(currentCaller(), process);
    // Reserved slots: 0 is the process, 1 is the AttachedCaller, 2 is the caller to restore.
    // Detaching reads them back.
    ApcState->Reserved[0] = process;
    ApcState->Reserved[1] = attached;
    ApcState->Reserved[2] = detail::swapCaller(attached);
}

extern "C" VOID NTAPI KeUnstackDetachProcess(PRKAPC_STATE ApcState) {
    auto* process = static_cast<ProcessObject*>(ApcState->Reserved[0]);
    auto* attached = static_cast<AttachedCaller*>(ApcState->Reserved[1]);
    // The detach must run on the attaching thread with this attach innermost. Otherwise it
    // bug-checks and releases nothing.
    if (!process || currentCaller() != attached) {
        detail::bugCheck(kBugCheckInvalidProcessDetach,
                         "KeUnstackDetachProcess without the matching KeStackAttachProcess");
        return;
    }
    detail::swapCaller(static_cast<CallerContext*>(ApcState->Reserved[2]));
    delete attached;
    // Clearing these makes a second detach with the same state fail the check.
    ApcState->Reserved[0] = ApcState->Reserved[1] = nullptr;
    process->rundown.unlock_shared();
}

extern "C" NTSTATUS NTAPI ZwYieldExecution(void) {
    detail::requireIrqlAtMost(PASSIVE_LEVEL, "ZwYieldExecution");
    // The system does not say whether another thread took the processor: reported as taken.
    sched_yield();
    return STATUS_SUCCESS;
}

extern "C" KPRIORITY NTAPI KeQueryPriorityThread(PKTHREAD Thread) {
    if (!Thread) {
        detail::bugCheck(kBugCheckIrqlNotLessOrEqual, "KeQueryPriorityThread of a null thread");
        return 0;
    }
    // Reads the priority stored in the thread object, as set by setCurrentThreadPriority.
    return threadObjectPriority(Thread);
}
