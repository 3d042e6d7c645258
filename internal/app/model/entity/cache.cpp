/*
 * Both caches start empty; whoever fills them calls Store.
 */
#include "internal/app/model/entity/cache.h"

namespace kesto::entity {

NodeCache youGuanNodeCache;
GuanCache guanRongBiaoDataCache;

}  // namespace kesto::entity
