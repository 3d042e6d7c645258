# Version history of the capacity tables (history.cpp joins kesto_bll through the folder's
# glob): the copies in "guan_history" are hashed with SHA-256.
target_link_libraries(kesto_bll PUBLIC kesto_mongodb kesto_entity kesto_logger kesto_logtext OpenSSL::Crypto fmt::fmt)
