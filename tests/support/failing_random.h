// A scope in which the process's secure random source fails every request, so that tests can see
// what each caller of it does then. Not thread safe: tests that use it run nothing else meanwhile.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

namespace plumtide::testsupport {

class FailingRandomSource {
 public:
  FailingRandomSource() : saved_(RAND_get_rand_method()) { RAND_set_rand_method(&failing_); }
  ~FailingRandomSource() { RAND_set_rand_method(saved_); }
  FailingRandomSource(const FailingRandomSource&) = delete;
  FailingRandomSource& operator=(const FailingRandomSource&) = delete;

 private:
  static int Fail(unsigned char*, int) { return 0; }
  static int Status() { return 0; }
  RAND_METHOD failing_{nullptr, &Fail, nullptr, nullptr, &Fail, &Status};
  const RAND_METHOD* saved_;
};

}  // namespace plumtide::testsupport
