# Capacity table import (upload.cpp joins kesto_bll through the folder's glob).
target_link_libraries(kesto_bll PUBLIC kesto_mongodb kesto_csv kesto_decimal kesto_datetime kesto_entity kesto_logger kesto_logtext kesto_metrics)

# The tests build upload.cpp on its own, so that they do not depend on the other parts of the
# business module.
set(KESTO_UPLOAD_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/upload.cpp ${CMAKE_CURRENT_SOURCE_DIR}/table_rows.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/history.cpp)
set(KESTO_UPLOAD_LIBS kesto_mongodb kesto_csv kesto_decimal kesto_datetime kesto_entity kesto_logger kesto_logtext kesto_metrics fmt::fmt OpenSSL::Crypto)
kesto_test(kesto_upload_test SOURCES upload_test.cpp ${KESTO_UPLOAD_SOURCES}
           LIBS ${KESTO_UPLOAD_LIBS} kesto_testsupport kesto_testsupport_mongo LABELS server)
