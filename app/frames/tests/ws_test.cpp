// The frame WebSocket against a Beast client on loopback.
#include <gtest/gtest.h>
