#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, NoneIsFalseAndEmpty) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.text(), "");
  EXPECT_EQ(e.kind(), errorKind::none);
}

TEST(Error, IdentitySurvivesWrapping) {
  Error wrapped = Error::Wrap("eth0: " + errReadInterrupted().text(), errReadInterrupted());
  Error twice = Error::Wrap("outer: " + wrapped.text(), wrapped);
  EXPECT_TRUE(twice.Is(errReadInterrupted()));
  EXPECT_TRUE(twice.Is(wrapped));
  EXPECT_FALSE(twice.Is(errOutputFlushed()));
  // Same text is not the same error.
  EXPECT_FALSE(Error::New("the read was interrupted").Is(errReadInterrupted()));
  EXPECT_EQ(twice.text(), "outer: eth0: the read was interrupted");
}

TEST(Error, KindsAreFoundThroughTheChain) {
  Error p = protocolError("malformed", "Malformed request.");
  Error w = Error::Wrap("context: " + p.text(), p);
  Error found = w.Find(errorKind::protocol);
  ASSERT_TRUE(found);
  EXPECT_EQ(found.code(), "malformed");
  EXPECT_EQ(found.text(), "Malformed request.");
  EXPECT_FALSE(w.Find(errorKind::permanent));

  Error perm = permanentError("the media server answered 404");
  EXPECT_EQ(perm.kind(), errorKind::permanent);
  EXPECT_EQ(firstbootError("x").kind(), errorKind::firstboot);
}

TEST(Error, StatusHelpers) {
  Status ok;
  EXPECT_FALSE(errorOf(ok));
  Status bad = statusOf(errOutputFlushed());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errorOf(bad).Is(errOutputFlushed()));
  EXPECT_TRUE(statusOf(Error{}));
}

}  // namespace
}  // namespace base
