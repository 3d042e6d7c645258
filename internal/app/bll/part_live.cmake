# Live level conversion (live.cpp joins kesto_bll through the folder's glob).
target_link_libraries(kesto_bll PUBLIC kesto_entity kesto_logger kesto_logtext kesto_context kesto_config kesto_metrics
  kesto_last_readings kesto_standard)

# The tests build live.cpp on its own, so that they do not depend on the other parts of the
# business module.
set(KESTO_LIVE_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/live.cpp)
set(KESTO_LIVE_LIBS kesto_entity kesto_logger kesto_logtext kesto_context kesto_config kesto_metrics kesto_last_readings
  kesto_standard)
kesto_test(kesto_live_test SOURCES live_test.cpp ${KESTO_LIVE_SOURCES} LIBS ${KESTO_LIVE_LIBS} kesto_testsupport LABELS unit tsan)
if(EXISTS ${CMAKE_SOURCE_DIR}/service/init/mq/CMakeLists.txt)
  kesto_test(kesto_live_server_test SOURCES live_server_test.cpp ${KESTO_LIVE_SOURCES}
             LIBS ${KESTO_LIVE_LIBS} kesto_mq kesto_testsupport LABELS server tsan)
endif()
