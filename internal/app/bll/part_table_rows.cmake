# The capacity table file reader shared by the upload and the check (table_rows.cpp joins
# kesto_bll through the folder's glob).
target_link_libraries(kesto_bll PUBLIC kesto_csv kesto_decimal kesto_entity kesto_mongodb kesto_logtext fmt::fmt)

kesto_test(kesto_table_rows_test SOURCES table_rows_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/table_rows.cpp
           LIBS kesto_csv kesto_decimal kesto_entity kesto_mongodb kesto_logtext fmt::fmt LABELS unit)
