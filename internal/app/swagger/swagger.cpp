/*
 * Answers requests for the interactive API page: a name relative to the mount point goes into
 * Serve, and a status, content type and body come out in the response. The name "doc.json" is
 * rendered from a Spec by filling placeholders in its template, while other names are looked up in
 * the compiled-in file table. Specs are found through a mutex-guarded registry of pointers keyed
 * by instance name. The built-in Spec enters that registry during static initialization, so it
 * must be constructed before the registering constant and stay alive while requests are served.
 * Rendering happens anew for each request, outside the registry lock.
 */
#include "internal/app/swagger/swagger.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <map>
#include <mutex>

#include "internal/app/swagger/page_files.h"
#include "service/util/json/json.h"

namespace kesto::swagger {

namespace {

namespace http = boost::beast::http;

// The document template. Placeholders between the delimiters name the value inserted there.
const char kDocTemplate[] = R"JSON({
    "schemes": {{ marshal .Schemes }},
    "swagger": "2.0",
    "info": {
        "description": "{{escape .Description}}",
        "title": "{{.Title}}",
        "version": "{{.Version}}"
    },
    "host": "{{.Host}}",
    "basePath": "{{.BasePath}}",
    "paths": {
        "/healthz": {
            "get": {
                "tags": [
                    "运维"
                ],
                "summary": "存活探针：进程在服务即返回200",
                "produces": [
                    "application/json"
                ],
                "responses": {
                    "200": {
                        "description": "{\"status\":\"ok\"}"
                    }
                }
            }
        },
        "/readyz": {
            "get": {
                "tags": [
                    "运维"
                ],
                "summary": "就绪探针：消息总线已连接、文档库与Redis各在1秒内应答时返回200，结果缓存1秒",
                "produces": [
                    "application/json"
                ],
                "responses": {
                    "200": {
                        "description": "{\"status\":\"ready\",\"components\":{\"bus\":\"up\",\"store\":\"up\",\"redis\":\"up\"}}"
                    },
                    "503": {
                        "description": "{\"status\":\"unavailable\",\"components\":{\"bus\":\"up\",\"store\":\"down\",\"redis\":\"up\"}}"
                    }
                }
            }
        },
        "/metrics": {
            "get": {
                "tags": [
                    "运维"
                ],
                "summary": "Prometheus指标（文本格式0.0.4）",
                "produces": [
                    "text/plain; version=0.0.4; charset=utf-8"
                ],
                "responses": {
                    "200": {
                        "description": "Prometheus text exposition"
                    }
                }
            }
        },
        "/tankCapacity/upload": {
            "post": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "consumes": [
                    "multipart/form-data"
                ],
                "tags": [
                    "军油业务服务"
                ],
                "summary": "保存一条罐容表数据到数据库",
                "parameters": [
                    {
                        "type": "string",
                        "description": "项目ID, 默认default",
                        "name": "x-request-project",
                        "in": "header"
                    },
                    {
                        "type": "file",
                        "description": "要导入的罐容表.csv文件",
                        "name": "tankCapacity",
                        "in": "formData",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "用户ID",
                        "name": "userId",
                        "in": "formData",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "姓名",
                        "name": "userName",
                        "in": "formData",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "油罐编号",
                        "name": "tankNumber",
                        "in": "formData",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "测量时间",
                        "name": "measureTime",
                        "in": "formData",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "密度",
                        "name": "density",
                        "in": "formData",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "mm或者cm",
                        "name": "type",
                        "in": "formData",
                        "required": true
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/entity.StatusResult"
                        }
                    },
                    "400": {
                        "description": "{error:{code:0,message:数据错误}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    },
                    "401": {
                        "description": "{error:{code:0,message:未授权}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    },
                    "500": {
                        "description": "{error:{code:0,message:服务器错误}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    }
                }
            }
        },
        "/tankCapacity": {
            "get": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "军油业务服务"
                ],
                "summary": "列出项目的罐容表及其状态",
                "description": "每个罐容表：油罐编号、类型、行数、高度和容积范围、密度、上传人、上传时间(毫秒)、问题数(findings)及代码、实时换算是否正在使用该表(inUse，缓存中的罐容表与库中存储的文档逐字节相同)；以及最近一次刷新罐容表的时间(lastRefresh)。",
                "parameters": [
                    {
                        "type": "string",
                        "description": "项目ID, 默认default",
                        "name": "x-request-project",
                        "in": "header"
                    }
                ],
                "responses": {
                    "200": {
                        "description": "{project,lastRefresh,tanks:[...]}",
                        "schema": {
                            "type": "object"
                        }
                    },
                    "400": {
                        "description": "{code:400,message:数据错误}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorItem"
                        }
                    },
                    "401": {
                        "description": "{error:{code:0,message:未授权}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    },
                    "500": {
                        "description": "{error:{code:0,message:服务器错误}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    }
                }
            }
        },
        "/tankCapacity/live": {
            "get": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "军油业务服务"
                ],
                "summary": "各油罐最近一条实时数据及其换算结果",
                "description": "服务最近处理的每个油罐的一条实时数据(只含油罐，按油罐编号排序)：tank 油罐编号、level 液位YW(毫米，非数字时为null)、TJ 体积和 zhiliang 质量(已换算时才有，否则为null)、time 服务处理该数据的时间(毫秒)、outcome 结果(converted 已换算；no_table 无罐容表；no_row 罐容表中无对应高度；level_not_number 液位非数字；not_finite 结果非有限数；publish_failed 发送消息队列失败)、convertedTime 最近一次换算成功的时间(毫秒，从未成功为null)；now 为服务当前时间(毫秒)。不带YW的实时数据(包括服务自己发布的换算结果)不改变记录。",
                "parameters": [
                    {
                        "type": "string",
                        "description": "项目ID, 默认default",
                        "name": "x-request-project",
                        "in": "header"
                    }
                ],
                "responses": {
                    "200": {
                        "description": "{project,now,readings:[{tank,level,TJ,zhiliang,time,outcome,convertedTime}...]}",
                        "schema": {
                            "type": "object"
                        }
                    },
                    "401": {
                        "description": "{error:{code:0,message:未授权}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    },
                    "500": {
                        "description": "{error:{code:0,message:服务器错误}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    }
                }
            }
        },
        "/tankCapacity/check": {
            "post": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "consumes": [
                    "multipart/form-data"
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "军油业务服务"
                ],
                "summary": "检查罐容表文件（不保存）",
                "description": "与上传相同的表单；返回解析出的罐容表和问题列表(findings)，不保存任何数据。上传会拒绝的内容以与上传相同的错误信息返回400。",
                "parameters": [
                    {
                        "type": "string",
                        "description": "项目ID, 默认default",
                        "name": "x-request-project",
                        "in": "header"
                    },
                    {
                        "type": "file",
                        "description": "要检查的罐容表.csv文件",
                        "name": "tankCapacity",
                        "in": "formData",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "用户ID",
                        "name": "userId",
                        "in": "formData"
                    },
                    {
                        "type": "string",
                        "description": "姓名",
                        "name": "userName",
                        "in": "formData"
                    },
                    {
                        "type": "string",
                        "description": "油罐编号",
                        "name": "tankNumber",
                        "in": "formData"
                    },
                    {
                        "type": "string",
                        "description": "测量时间",
                        "name": "measureTime",
                        "in": "formData",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "密度",
                        "name": "density",
                        "in": "formData",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "mm或者cm",
                        "name": "type",
                        "in": "formData"
                    }
                ],
                "responses": {
                    "200": {
                        "description": "{tankNumber,type,density,uploadTime,rows:[[高度,容积,密度]...],findings:[...]}",
                        "schema": {
                            "type": "object"
                        }
                    },
                    "400": {
                        "description": "{code:400,message:数据错误}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorItem"
                        }
                    },
                    "401": {
                        "description": "{error:{code:0,message:未授权}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    },
                    "500": {
                        "description": "{error:{code:0,message:服务器错误}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    }
                }
            }
        },
        "/tankCapacity/{tankNumber}": {
            "get": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "produces": [
                    "application/json",
                    "text/csv"
                ],
                "tags": [
                    "军油业务服务"
                ],
                "summary": "查询一个罐容表（全部数据行及问题）",
                "parameters": [
                    {
                        "type": "string",
                        "description": "项目ID, 默认default",
                        "name": "x-request-project",
                        "in": "header"
                    },
                    {
                        "type": "string",
                        "description": "油罐编号（完全相同才匹配）",
                        "name": "tankNumber",
                        "in": "path",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "csv：以上传的CSV格式下载当前罐容表（text/csv，表头一行，每行 高度,容积；数字以能读回同一双精度值的最短文本写出，可直接再上传）",
                        "name": "format",
                        "in": "query"
                    }
                ],
                "responses": {
                    "200": {
                        "description": "{tankNumber,type,...,inUse,rows:[[高度,容积,密度]...],findings:[{code,message,count,rows,heights,ranges}]}",
                        "schema": {
                            "type": "object"
                        }
                    },
                    "404": {
                        "description": "{code:404,message:未找到罐编号为[...]的罐容表}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorItem"
                        }
                    },
                    "400": {
                        "description": "{code:400,message:数据错误}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorItem"
                        }
                    },
                    "401": {
                        "description": "{error:{code:0,message:未授权}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    },
                    "500": {
                        "description": "{error:{code:0,message:服务器错误}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    }
                }
            }
        },
        "/tankCapacity/{tankNumber}/convert": {
            "get": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "军油业务服务"
                ],
                "summary": "试算液位：实时换算会发布的体积和质量，或不换算的原因",
                "parameters": [
                    {
                        "type": "string",
                        "description": "项目ID, 默认default",
                        "name": "x-request-project",
                        "in": "header"
                    },
                    {
                        "type": "string",
                        "description": "油罐编号（完全相同才匹配）",
                        "name": "tankNumber",
                        "in": "path",
                        "required": true
                    },
                    {
                        "type": "number",
                        "description": "液位(毫米)，即实时数据的YW",
                        "name": "level",
                        "in": "query",
                        "required": true
                    }
                ],
                "responses": {
                    "200": {
                        "description": "{tankNumber,level,converted,TJ,zhiliang,reason,table}",
                        "schema": {
                            "type": "object"
                        }
                    },
                    "400": {
                        "description": "{code:400,message:数据错误}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorItem"
                        }
                    },
                    "401": {
                        "description": "{error:{code:0,message:未授权}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    },
                    "500": {
                        "description": "{error:{code:0,message:服务器错误}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    }
                }
            }
        },
        "/tankCapacity/{tankNumber}/versions": {
            "get": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "军油业务服务"
                ],
                "summary": "罐容表的历史版本（最新在前）",
                "description": "每次上传或恢复替换罐容表之前，被替换的罐容表整体保存在guan_history中。每个版本：版本ID、替换时间(replacedAt，毫秒)、替换人(replacedBy：action为upload或restore、userId、userName、clientAddress、restoredVersion)、该表的上传时间、上传人、单位、行数、高度范围；current表示该版本与当前罐容表完全相同（例如替换前进程中断留下的副本，或已恢复的版本）。最多返回200个版本，more表示还有更早的版本。",
                "parameters": [
                    {
                        "type": "string",
                        "description": "项目ID, 默认default",
                        "name": "x-request-project",
                        "in": "header"
                    },
                    {
                        "type": "string",
                        "description": "油罐编号（完全相同才匹配）",
                        "name": "tankNumber",
                        "in": "path",
                        "required": true
                    }
                ],
                "responses": {
                    "200": {
                        "description": "{tankNumber,currentUploadTime,versions:[{id,replacedAt,replacedBy,uploadTime,userId,userName,type,rows,heightMin,heightMax,current}],more}",
                        "schema": {
                            "type": "object"
                        }
                    },
                    "404": {
                        "description": "{code:404,message:未找到罐编号为[...]的罐容表}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorItem"
                        }
                    },
                    "400": {
                        "description": "{code:400,message:数据错误}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorItem"
                        }
                    },
                    "401": {
                        "description": "{error:{code:0,message:未授权}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    },
                    "500": {
                        "description": "{error:{code:0,message:服务器错误}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    }
                }
            }
        },
        "/tankCapacity/{tankNumber}/versions/{id}": {
            "get": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "军油业务服务"
                ],
                "summary": "查询罐容表的一个历史版本（全部数据行及问题）",
                "description": "与查询当前罐容表的回答相同，另有versionId、replacedAt和replacedBy。",
                "parameters": [
                    {
                        "type": "string",
                        "description": "项目ID, 默认default",
                        "name": "x-request-project",
                        "in": "header"
                    },
                    {
                        "type": "string",
                        "description": "油罐编号（完全相同才匹配）",
                        "name": "tankNumber",
                        "in": "path",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "版本ID（24位十六进制）",
                        "name": "id",
                        "in": "path",
                        "required": true
                    }
                ],
                "responses": {
                    "200": {
                        "description": "{versionId,replacedAt,replacedBy,tankNumber,type,...,rows:[[高度,容积,密度]...],findings:[...]}",
                        "schema": {
                            "type": "object"
                        }
                    },
                    "404": {
                        "description": "{code:404,message:未找到罐编号为[...]的罐容表版本[...]}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorItem"
                        }
                    },
                    "400": {
                        "description": "{code:400,message:数据错误}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorItem"
                        }
                    },
                    "401": {
                        "description": "{error:{code:0,message:未授权}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    },
                    "500": {
                        "description": "{error:{code:0,message:服务器错误}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    }
                }
            }
        },
        "/tankCapacity/{tankNumber}/versions/{id}/restore": {
            "post": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "consumes": [
                    "application/x-www-form-urlencoded",
                    "multipart/form-data"
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "军油业务服务"
                ],
                "summary": "恢复罐容表的历史版本",
                "description": "与上传相同的保存过程：当前罐容表先保存为历史版本，再被该版本替换（保留文档ID）。恢复人取自userId和userName（查询参数或表单），并记录客户端地址。配置ActivateOnUpload时立即用于实时换算。",
                "parameters": [
                    {
                        "type": "string",
                        "description": "项目ID, 默认default",
                        "name": "x-request-project",
                        "in": "header"
                    },
                    {
                        "type": "string",
                        "description": "油罐编号（完全相同才匹配）",
                        "name": "tankNumber",
                        "in": "path",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "版本ID（24位十六进制）",
                        "name": "id",
                        "in": "path",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "用户ID",
                        "name": "userId",
                        "in": "formData"
                    },
                    {
                        "type": "string",
                        "description": "姓名",
                        "name": "userName",
                        "in": "formData"
                    }
                ],
                "responses": {
                    "200": {
                        "description": "{status:OK}",
                        "schema": {
                            "type": "object"
                        }
                    },
                    "404": {
                        "description": "{code:404,message:未找到罐编号为[...]的罐容表版本[...]}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorItem"
                        }
                    },
                    "400": {
                        "description": "{code:400,message:数据错误}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorItem"
                        }
                    },
                    "401": {
                        "description": "{error:{code:0,message:未授权}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    },
                    "500": {
                        "description": "{error:{code:0,message:服务器错误}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    }
                }
            }
        }
    },
    "definitions": {
        "entity.ErrorItem": {
            "type": "object",
            "properties": {
                "code": {
                    "description": "错误码",
                    "type": "integer"
                },
                "message": {
                    "description": "错误信息",
                    "type": "string"
                }
            }
        },
        "entity.ErrorResult": {
            "type": "object",
            "properties": {
                "error": {
                    "description": "错误项",
                    "allOf": [
                        {
                            "$ref": "#/definitions/entity.ErrorItem"
                        }
                    ]
                }
            }
        },
        "entity.StatusResult": {
            "type": "object",
            "properties": {
                "status": {
                    "description": "状态(OK)",
                    "allOf": [
                        {
                            "$ref": "#/definitions/entity.StatusText"
                        }
                    ]
                }
            }
        },
        "entity.StatusText": {
            "type": "string",
            "enum": [
                "OK",
                "ERROR",
                "FAIL"
            ],
            "x-enum-varnames": [
                "OKStatus",
                "ErrorStatus",
                "FailStatus"
            ]
        }
    },
    "securityDefinitions": {
        "ApiKeyAuth": {
            "type": "apiKey",
            "name": "Authorization",
            "in": "header"
        }
    }
})JSON";

// Strips the padding inside a placeholder, so "{{ marshal .Schemes }}" and "{{marshal .Schemes}}"
// name the same action. Just spaces and tabs count as padding: a line break inside the delimiters
// stays in the text, which then matches no action in Spec::ReadDoc. The emptiness test has to come
// before front() and back(), which are undefined on an empty view; an all-blank input shrinks to
// an empty one.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // Still a view into the caller's characters, so it is usable just as long as the template it was
  // cut from.
  return s;
}

// Maps instance names to documents. The pointers are not owned: whoever registers a Spec keeps it
// alive, and nothing here deletes one or takes an entry out.
struct Registry {
  // Protects the map alone, not the Spec objects it points to. Code that changes a Spec's fields
  // while another thread may be rendering it needs its own synchronization.
  std::mutex mu;
  std::map<std::string, const Spec*> specs;  // guarded by mu
};

// Gives access to the one registry of the process. It is a function-local static and not a
// namespace-scope object because Register already runs during static initialization, possibly from
// another source file whose initializers come before this one's; the first call constructs the
// map, whatever that order is.
Registry& TheRegistry() {
  // The language makes this initialization thread-safe, so the first callers may race here without
  // a lock of their own.
  static Registry r;
  return r;
}

// Picks the Content-Type for a page file from its name alone; the bytes are not inspected. The
// comparison is case-sensitive and uses the last extension: "swagger-ui.css" gives ".css" and
// text/css, while "swagger-ui.css.map" gives ".map" and the fallback. A page file of a new kind
// needs its own line here, or it goes out as application/octet-stream.
std::string_view ContentType(std::string_view name) {
  // Searched from the end, so earlier dots in a name do not matter.
  auto dot = name.rfind('.');
  // A name without a dot needs the separate case: substr(npos) would throw std::out_of_range. The
  // empty extension matches none of the comparisons and ends at the fallback.
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  // The text types state UTF-8 explicitly, so that non-ASCII text in a page file is not decoded
  // with a browser's default charset.
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".png") return "image/png";
  // Applies to JSON files in the compiled-in table. The rendered "doc.json" does not pass through
  // here, since Serve sets its type itself.
  if (ext == ".json") return "application/json; charset=utf-8";
  // Covers unknown extensions and names without one: the content is declared as plain bytes.
  return "application/octet-stream";
}

}  // namespace

// The built-in API document. The values are positional, so their order must follow the member
// order of Spec; the comments beside them do not bind anything. BasePath is the prefix that
// clients put before the template's paths: "/kesto-server" plus "/tankCapacity/upload" gives the
// route that Router registers. The object is mutable and is read again at each rendering, so a
// changed field shows up in the next "doc.json". InfoInstanceName is the exception: it is used
// once, as the registry key, and must stay equal to the name Serve asks for.
Spec SwaggerInfo = {
    /*Version=*/"",
    /*Host=*/"",
    /*BasePath=*/"/kesto-server",
    /*Schemes=*/{"http", "https"},
    /*Title=*/"军油业务服务",
    /*Description=*/"军油业务服务接口文档",
    /*InfoInstanceName=*/"swagger",
    /*SwaggerTemplate=*/kDocTemplate,
    /*LeftDelim=*/"{{",
    /*RightDelim=*/"}}",
};

namespace {
// Registered when the program starts, before any engine is built (defined after SwaggerInfo,
// which must be constructed first).
const bool kRegistered = [] {
  // The registry keeps this address, which is sound because SwaggerInfo has static storage
  // duration. Moving this initializer above SwaggerInfo would read InfoInstanceName before its
  // constructor has run.
  Register(SwaggerInfo.InfoInstanceName, &SwaggerInfo);
  return true;
}();
}  // namespace

// Renders the template in a single pass from left to right: copy the text up to the next
// placeholder, write its value, continue behind the closing delimiter. Inserted values go straight
// to the output and are not scanned again, so a Description that contains "{{" stays literal. The
// Spec is not modified, but its strings must not change during the call, because the template and
// the delimiters are used as views into them.
std::string Spec::ReadDoc() const {
  // A view avoids copying the whole template, and the substr calls below then cost no allocation
  // either.
  const std::string_view tmpl = SwaggerTemplate;
  // An empty delimiter falls back to the default because find("") matches at once at the position
  // it starts from. With both delimiters empty, open and close would equal pos, pos would not
  // advance and the loop would not end.
  const std::string_view left = LeftDelim.empty() ? std::string_view("{{") : std::string_view(LeftDelim);
  const std::string_view right = RightDelim.empty() ? std::string_view("}}") : std::string_view(RightDelim);
  std::string out;
  // Room for the template plus some inserted text. It is an estimate to save reallocations, not a
  // limit: longer values make the string grow.
  out.reserve(tmpl.size() + 256);
  // Start of the template text not yet copied. At the top of each round, everything before it has
  // been written to the output or replaced by a value.
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    // A literal opening delimiter in the template's prose would be taken for a placeholder and
    // swallow the text up to the next closing one. The reverse is harmless: the response
    // descriptions contain "}}", as in "{error:{code:0,message:...}}", but a closing delimiter is
    // searched for just after an opening one.
    std::size_t open = tmpl.find(left, pos);
    // No further placeholder: the remainder is copied after the loop.
    if (open == std::string_view::npos) break;
    // The search starts behind the opening delimiter, so the two cannot overlap. With "%%" as both
    // delimiters and an opening one at 10, it starts at 12; from 10 it would find the opening
    // delimiter itself.
    std::size_t close = tmpl.find(right, open + left.size());
    // An unclosed placeholder ends the scan before anything of this round is copied. pos still
    // stands at the text in front of it, so that text and the stray delimiter reach the output
    // unchanged through the final append.
    if (close == std::string_view::npos) break;
    // Appends nothing when two placeholders touch, since open then equals pos.
    out.append(tmpl.substr(pos, open - pos));
    // The text between the delimiters, without padding. For "{{ marshal .Schemes }}" at offset 0,
    // open is 0 and close is 20, so 20 - 0 - 2 = 18 characters are cut out and trimmed to the 16
    // of "marshal .Schemes". The comparisons below need an exact match, including the single space
    // inside an action.
    const std::string_view action = Trim(tmpl.substr(open + left.size(), close - open - left.size()));
    if (action == "marshal .Schemes") {
      // Writes a complete JSON value. That is why the template has no quotes around this
      // placeholder, unlike the ones for the string fields.
      out += json::Marshal(json::Value(Schemes));
    } else if (action == "escape .Description") {
      // The description is free text that lands between quotes in the template, so it is escaped
      // first; a raw quote or line break in it would end or break the JSON string.
      out += json::EscapeString(Description);
    } else if (action == ".Title") {
      // Inserted as it stands, as are Version, Host and BasePath below. Their values must
      // therefore already be valid inside a JSON string: a quote or a backslash has to arrive
      // escaped.
      out += Title;
    } else if (action == ".Version") {
      out += Version;
    } else if (action == ".Host") {
      out += Host;
    } else if (action == ".BasePath") {
      out += BasePath;
    }
    // Any other action inserts nothing; the template is fixed at build time.
    pos = close + right.size();
  }
  // Copies what follows the last complete placeholder, or the whole template when there is none.
  // pos is at most tmpl.size(), so substr cannot throw; a template that ends with a placeholder
  // adds an empty piece here.
  out.append(tmpl.substr(pos));
  return out;
}

// Makes a document available to ReadDoc under a name. Just the pointer is stored, so the Spec must
// outlive every later lookup, and its later field changes are seen by readers. May be called
// during static initialization, since TheRegistry constructs the map on demand.
void Register(const std::string& name, const Spec* spec) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  // Replaces an existing entry without notice: registering another Spec as "swagger" changes what
  // Serve returns for "doc.json". A null pointer is accepted and makes the name read as unknown.
  r.specs[name] = spec;
}

// Renders the document registered under the name, or returns nullopt when the name is unknown or
// was registered with a null pointer. Callers must test the result before using it; Serve turns
// nullopt into a 500. The string is a fresh copy that belongs to the caller and is not affected by
// later changes to the Spec.
std::optional<std::string> ReadDoc(const std::string& name) {
  // Declared outside the block so that the pointer survives the release of the lock at the block's
  // end.
  const Spec* spec = nullptr;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    // find and not operator[], which would add a null entry for each unknown name that is asked
    // for.
    auto it = r.specs.find(name);
    if (it == r.specs.end() || it->second == nullptr) return std::nullopt;
    spec = it->second;
  }
  // Runs without the lock, so a long rendering does not hold up other readers or Register. It
  // relies on the Spec still being alive, which the registry itself does not ensure.
  return spec->ReadDoc();
}

// Fills the response for one name below the mount point. The caller has to check the method and
// strip both prefix and query first, as PageHandler does: for
// "/kesto-server/swagger/index.html?x=1" the name must arrive as "index.html", because a leftover
// query would not match any file. An empty name is not mapped to the index page; embed_files
// refuses empty names, so it ends in the 404.
void Serve(std::string_view name, httpserver::Response& res) {
  (void)kRegistered;
  // Tested before the table, so a compiled-in file with this name would not be reached.
  if (name == "doc.json") {
    // The key has to equal SwaggerInfo.InfoInstanceName as it was at program start, otherwise the
    // page loads but its document answers 500.
    std::optional<std::string> doc = ReadDoc("swagger");
    if (!doc) {
      res.result(http::status::internal_server_error);
      // Leaves no body text behind: the status alone reports the failure.
      res.body().clear();
      return;
    }
    res.result(http::status::ok);
    res.set(http::field::content_type, "application/json; charset=utf-8");
    // Moved, not copied, since the rendered text is not needed afterwards. The dereference relies
    // on the nullopt case having returned above.
    res.body() = std::move(*doc);
    return;
  }
  // An exact match against the compiled-in table: "../x", "a/../b", encoded forms and
  // absolute paths are simply names that are not in it.
  for (std::size_t i = 0; i < kPageFileCount; ++i) {
    // Compares whole names, case included: "Index.html" does not find "index.html". The first
    // match wins if a name occurs twice in the table.
    if (kPageFiles[i].name == name) {
      res.result(http::status::ok);
      // Derived from the requested name, which equals the table's name at this point.
      res.set(http::field::content_type, ContentType(name));
      // The explicit length keeps zero bytes inside binary files such as images; treating the data
      // as a C string would cut it at the first one. The bytes are copied because the response
      // owns its body, while the table is constant data.
      res.body().assign(kPageFiles[i].data.data(), kPageFiles[i].data.size());
      return;
    }
  }
  // Reached when no table entry matched, which includes the empty name. Status, type and text are
  // the same as PageHandler's answer for paths outside its prefix.
  res.result(http::status::not_found);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "404 page not found";
}

// Lists the compiled-in files in table order, as independent strings. "doc.json" is rendered and
// not stored, so it appears here just if a file of that name was embedded.
std::vector<std::string> PageFileNames() {
  std::vector<std::string> names;
  names.reserve(kPageFileCount);
  // emplace_back is needed for the conversion: std::string's constructor from a string_view is
  // explicit, so push_back would not compile with the view.
  for (std::size_t i = 0; i < kPageFileCount; ++i) names.emplace_back(kPageFiles[i].name);
  return names;
}

}  // namespace kesto::swagger
