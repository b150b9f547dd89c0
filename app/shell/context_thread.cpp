/*
 * Runs a caller's function on one extra POSIX thread with the configured stack size and blocks
 * until that thread ends. An exception escaping the function becomes a fault outcome, with its
 * text passed back. The job record sits on the caller's stack, which works because the caller
 * always joins before returning.
 */
#include "app/shell/context_thread.h"

#include <pthread.h>

#include <exception>

namespace qv::shell {

namespace {

struct Job {
  const std::function<void()> *create;
  std::string fault;
  bool faulted = false;
};

void *thread_main(void *arg) {
  auto *job = static_cast<Job *>(arg);
  // Catching here matters: an exception leaving a thread's start routine would terminate the whole
  // process.
  try {
    (*job->create)();
  } catch (const std::exception &e) {
    job->faulted = true;
    job->fault = e.what();
  } catch (...) {
    job->faulted = true;
    job->fault = "unknown fault";
  }
  return nullptr;
}

}  // namespace

ContextThreadOutcome run_on_context_thread(const std::function<void()> &create, std::string *fault_text) {
  Job job{&create, {}, false};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return ContextThreadOutcome::kThreadNotStarted;
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attr, kContextStackBytes) == 0 &&
                 pthread_create(&thread, &attr, thread_main, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return ContextThreadOutcome::kThreadNotStarted;
  pthread_join(thread, nullptr);
  if (job.faulted) {
    if (fault_text) *fault_text = job.fault;
    return ContextThreadOutcome::kFaulted;
  }
  return ContextThreadOutcome::kDone;
}

}  // namespace qv::shell
