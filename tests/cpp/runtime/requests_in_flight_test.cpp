/*
 * Exercises the cut that a stop makes of unfinished requests. Each RequestInFlight is findable
 * from its construction until it ends, is destroyed or is cut, whichever thread made it.
 * take_requests_in_flight returns how many it cut, describes at most the given number of them and
 * runs their hooks; a later end() then returns false. The requests are shared by the whole
 * process, so the counts hold only if no other test leaves one behind.
 */
#include "core/runtime/requests_in_flight.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using namespace mervane;

namespace {

using Clock = RequestInFlight::Clock;

// Counts the hooks run for it.
void count_cut(void* owner, std::chrono::nanoseconds) { static_cast<std::atomic<int>*>(owner)->fetch_add(1); }

// Sorted, so that the comparison does not depend on the order in which threads are visited.
std::vector<std::string> paths_of(const std::vector<CutRequest>& named) {
  std::vector<std::string> paths;
  for (const CutRequest& r : named) paths.push_back(r.path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

TEST(RequestsInFlight, TheCutTakesEveryRequestStillInFlightOnEveryThread) {
  std::atomic<int> hooks{0};
  RequestInFlight answered("GET", "/answered", Clock::now(), &count_cut, &hooks);
  EXPECT_TRUE(answered.end());
  // Started three seconds in the past, which lets the test check the running time without
  // sleeping.
  RequestInFlight here("POST", "/here", Clock::now() - std::chrono::seconds(3), &count_cut, &hooks);

  // Another thread's requests, held in flight until the cut has taken them.
  std::mutex m;
  std::condition_variable cv;
  // Both flags are guarded by m: ready says that the other thread's requests exist, taken that the
  // cut is done. Without the first the cut could miss them; without the second they could end
  // before it.
  int ready = 0;
  bool taken = false;
  std::vector<bool> ended;
  std::thread other([&] {
    RequestInFlight a("GET", "/a", Clock::now(), &count_cut, &hooks);
    RequestInFlight b("GET", "/b", Clock::now());
    std::unique_lock lock(m);
    ready = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return taken; });
    ended = {a.end(), b.end()};
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ready == 1; });
  }

  std::vector<CutRequest> named;
  // Three are left, since /answered has ended. Two hooks run, for /here and /a, as /b was given
  // none.
  EXPECT_EQ(take_requests_in_flight(named, 10), 3u);
  EXPECT_EQ(paths_of(named), (std::vector<std::string>{"/a", "/b", "/here"}));
  EXPECT_EQ(hooks.load(), 2) << "every hook ran, once";
  const auto it = std::find_if(named.begin(), named.end(), [](const CutRequest& r) { return r.path == "/here"; });
  ASSERT_NE(it, named.end());
  EXPECT_EQ(it->method, "POST");
  EXPECT_GE(it->ran, std::chrono::seconds(3));
  {
    std::lock_guard lock(m);
    taken = true;
  }
  cv.notify_all();
  other.join();
  EXPECT_EQ(ended, (std::vector<bool>{false, false})) << "a request cut logs nothing of its own end";
  EXPECT_FALSE(here.end());
  EXPECT_FALSE(here.end()) << "and says so again";

  named.clear();
  EXPECT_EQ(take_requests_in_flight(named, 10), 0u) << "a request is cut once";
  RequestInFlight later("GET", "/later", Clock::now());
  EXPECT_EQ(take_requests_in_flight(named, 0), 1u) << "counted, not named";
  EXPECT_TRUE(named.empty());
}

TEST(RequestsInFlight, ARequestThatOutlivesItsThreadIsStillTaken) {
  // An async connection's task goes with its runtime, after the runtime's threads have ended.
  std::unique_ptr<RequestInFlight> orphan;
  // The join ends the thread while the heap object it made lives on in orphan.
  std::thread([&] { orphan = std::make_unique<RequestInFlight>("GET", "/caf\xff", Clock::now()); }).join();
  // Its thread's list goes to the next thread that needs one, and keeps it.
  std::thread([] { RequestInFlight passing("GET", "/passing", Clock::now()); }).join();
  std::vector<CutRequest> named;
  // One, not two: /passing left the list when it was destroyed, even though end() was never called
  // on it.
  EXPECT_EQ(take_requests_in_flight(named, 10), 1u);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].path, "/caf\xef\xbf\xbd") << "invalid UTF-8 replaced";
  EXPECT_FALSE(orphan->end());
}
