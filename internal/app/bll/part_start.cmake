# Project start-up and the reference cache refreshes (kesto_server.cpp joins kesto_bll through
# the folder's glob).
target_link_libraries(kesto_bll PUBLIC kesto_cron kesto_mq kesto_api kesto_mongodb kesto_entity kesto_logger kesto_metrics fmt::fmt)

kesto_test(kesto_start_test SOURCES start_test.cpp LIBS kesto_bll kesto_testsupport_mongo LABELS server)
