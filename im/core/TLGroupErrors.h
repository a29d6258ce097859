#pragma once
// The codes and texts raised by the group and contact layers (session, group workers and the
// chat manager's group and contact operations), each text in one place.
#include <string>

#include "im/core/TLError.h"

namespace TLGroupErrors {

inline TLErrorPtr make(int code, const char* text) { return TLError::errorWithCode(code, text); }

// Login and connection.
inline TLErrorPtr notLoggedIn() { return make(1002, "未登录"); }
inline TLErrorPtr connectionLost() { return make(1003, "当前连接已断开"); }
inline TLErrorPtr networkFailure() { return make(1003, "网络连接失败"); }
inline TLErrorPtr noNetwork() { return make(1003, "无网络"); }

// Groups.
inline TLErrorPtr invalidGroupId() { return make(1020, "无效的群组ID号"); }
inline TLErrorPtr alreadyJoined() { return make(1021, "Group has already joined."); }
inline TLErrorPtr searchFailed() { return make(1023, "查找群组失败"); }
inline TLErrorPtr applyToOwnGroup() { return make(1024, "自己不能给自己发申请"); }
inline TLErrorPtr invalidApplication() { return make(1024, "无效的群组申请"); }
inline TLErrorPtr cannotBlockOwnGroup() { return make(1025, "不能屏蔽自己创建的群组"); }
inline TLErrorPtr invalidUsername() { return make(1026, "无效的IM username"); }
inline TLErrorPtr emptyUsername() { return make(1026, "IM用户名不能为空"); }
inline TLErrorPtr permissionDenied() { return make(1037, "权限错误"); }
inline TLErrorPtr notOwnerForBans() { return make(1037, "不是owner，没有权限操作群组黑名单"); }
inline TLErrorPtr notOwnerForRename() { return make(1037, "只有owner权限才能修改群名称"); }
inline TLErrorPtr refusedByGroup() { return make(1037, "你被拒绝入群"); }
inline TLErrorPtr notOwnerBanList() { return make(1037, "非owner权限，不能操作群组黑名单"); }
inline TLErrorPtr groupNotFound(const std::string& groupId) {
    return TLError::errorWithCode(404, "未找到群组:" + groupId + ".");
}
inline TLErrorPtr notMemberForRename() { return make(404, "你不是该群成员, 不允许修改群名称"); }
inline TLErrorPtr noLongerOffered() { return make(404, "该方法已不再提供"); }
// The room refused a join without saying why: reported as the server's failure, not a success.
inline TLErrorPtr joinRefusedWithoutReason() {
    return make(500, "the group service refused the join without a reason");
}
// An owner list without an entry: the owner stays unknown.
inline TLErrorPtr noOwnerListed() { return make(404, "the group service named no owner"); }

// Contacts.
inline TLErrorPtr alreadyFetchingBlockedList() { return make(1010, "正在获取，请稍后"); }
inline TLErrorPtr cannotBlockSelf() { return make(1025, "不能将自己加入黑名单"); }
inline TLErrorPtr alreadyFetchingBuddyList() {
    return make(1034, "当前正在获取好友列表, 请不要多次手动调用");
}
inline TLErrorPtr rosterAlreadyFetched() { return make(1035, "已经获取到了roster, 请不要重复刷新"); }
inline TLErrorPtr listDoesNotExist() { return make(404, "列表不存在"); }

}  // namespace TLGroupErrors
