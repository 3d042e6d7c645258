# The turn of one tank across instances (tank_lock.cpp joins kesto_bll through the folder's
# glob); the refreshes clip what they log of the store's texts.
target_link_libraries(kesto_bll PUBLIC kesto_redisdb kesto_logtext)
