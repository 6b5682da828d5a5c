#include <gtest/gtest.h>
TEST(VQUpdatePlaceholder, Builds) {}
