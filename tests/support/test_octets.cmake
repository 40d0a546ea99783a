# The test builders of octets, BER elements (ber_builder) and hex text
# (hex_octets), shared by the tests, the benchmark and the codec dump tool;
# included whenever one of them is built. They need no GoogleTest and none of
# the project's libraries, so that they build the test data independently of
# the codec they check.
add_library(cfgsnap_test_octets STATIC ${CMAKE_CURRENT_LIST_DIR}/ber_builder.cpp
                                       ${CMAKE_CURRENT_LIST_DIR}/hex_octets.cpp)
target_include_directories(cfgsnap_test_octets PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(cfgsnap_test_octets PRIVATE cfgsnap_warnings)
