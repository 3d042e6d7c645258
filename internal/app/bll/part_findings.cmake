# Capacity table findings and the refresh record (findings.cpp and refresh_status.cpp join
# kesto_bll through the folder's glob).
target_link_libraries(kesto_bll PUBLIC kesto_csv kesto_decimal kesto_entity fmt::fmt)

kesto_test(kesto_findings_test SOURCES findings_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/findings.cpp
           ${CMAKE_CURRENT_SOURCE_DIR}/refresh_status.cpp
           LIBS kesto_csv kesto_decimal kesto_entity fmt::fmt LABELS unit)
