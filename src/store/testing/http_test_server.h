// HTTPTestServer now lives in the test-support library; this path is kept
// for the launch tests until they include "testing/http_test_server.h".
#pragma once

#include "testing/http_test_server.h"
