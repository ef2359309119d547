// The custom client configuration compiled with the build-time test key, for the test variant
// of the service. Linked ahead of tarnwick_core, it stands in for the library's own copy.
#include "test_custom_client_key.hpp"

#include "common/custom_client.cpp"
