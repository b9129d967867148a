// The generated version header agrees with the project's version.
#include "sockets/version.h"

#include <gtest/gtest.h>

#include <string>

TEST(version, the_header_carries_the_project_version_in_numbers_and_text) {
  EXPECT_STREQ(SOCKETS_VERSION_STRING, SOCKETS_PROJECT_VERSION);
  EXPECT_EQ(std::to_string(SOCKETS_VERSION_MAJOR) + '.' + std::to_string(SOCKETS_VERSION_MINOR) +
                '.' + std::to_string(SOCKETS_VERSION_PATCH),
            SOCKETS_PROJECT_VERSION);
}
