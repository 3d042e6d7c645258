# The tanks' last live readings (last_readings.cpp, kept out of kesto_bll's glob): written by
# the live handler, read by the live-readings route.
add_library(kesto_last_readings STATIC ${CMAKE_CURRENT_SOURCE_DIR}/last_readings.cpp)
target_include_directories(kesto_last_readings PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kesto_last_readings PUBLIC Threads::Threads)

kesto_test(kesto_last_readings_test SOURCES last_readings_test.cpp LIBS kesto_last_readings LABELS unit tsan)
