/*
 * Holds the fixed rows that a new archive database starts with and turns them into SQL text;
 * nothing here opens a connection or runs a statement. Each constexpr array lists one batch of
 * rows, and a matching Seed function pairs it with a table name and column list. SeedInserts
 * renders such a group as INSERT statements, passing each value through Quote.
 * CreationSeedStatements strings all groups together for a fresh database, while
 * SeedUserSettingDeletes supplies deletions to run before the default settings go in again. Rows
 * refer to each other by literal ID, so an ID changed in one array must be changed wherever
 * another array repeats it.
 */
#include "db/detail/SeedRows.h"

#include "db/detail/Schema.h"

namespace archive::detail {
namespace {

// The four values follow the column list in SeedRightsVersion2: NAME, MODULE, DISPLAYNAME,
// DESCRIPTION. ID and HASH are literals that nothing here recalculates, so editing a text, even
// its punctuation, also calls for a new HASH worked out by hand. No row of kRoleRights points at
// these three rights, so no seeded role starts out with them.
constexpr TSeedRow kRightsVersion2[] = {
    {"6D6364E4B6CD4EE48170F57DC7C06BA684AB1B14",
     "0DFDCDCFDEFDDA92EF73CEA5A44A18BF3F86482F",
     {"web_pacsadmin", "web", "PACS Admin", "User can edit and delete PACS data"}},
    {"C6B2069A4523465DCE5E0487565724BB701978BE",
     "B2E46DD7D0473483EE4FBC1C11965B0324AF78BB",
     {"web_accesslog", "web", "Access Log", "User can view the access log"}},
    {"1226D6C03D47E1D6809E9BBB8F9A0F9E15E56365",
     "3B8E73EBFA127D02711CBB245C9A780EAD04A0D9",
     {"web_forward", "web", "Forward Data", "User can send data to dicom receivers"}},
};

// Kept apart from the other rights so that an upgrade can insert this row alone; a fresh database
// receives it through CreationSeedStatements together with the rest. Like the rights above, it is
// not granted to a seeded role.
constexpr TSeedRow kRightsVersion4[] = {
    {"807C933FE161EC186354943BA451CD138F51B953",
     "9A780849C6BA17AB0D82DFE7C11F88FF06234141",
     {"web_patinvite", "web", "Invite Patients", "User can invite patients to upload their PACS data."}},
};

// Every RIGHTID used in kRoleRights is the ID of a row in this array. Removing a right here or
// giving it another ID therefore leaves a role grant pointing at nothing. The rights not named
// there, such as pacs_fullread or ris_delete, exist in the catalogue but belong to no seeded role.
constexpr TSeedRow kBaseRights[] = {
    {"93BBEEE8112B0DE8DFE9155077BBF3608C70D807",
     "EBBCE96FBE28D9EECF66736040644E2C4D88FA94",
     {"admin_isadmin", "admin", "Administrator", "User can administrate the server"}},
    {"96BE858C42C1E338B484537966B4A9AF7FE2296E",
     "573D05ED759F4189E30D3E6816AADA1033BECC70",
     {"web_access", "web", "Web Access", "User can log in to the web application"}},
    {"A0F6D147C2CE8F4CCBA09187E8568C231F4F6798",
     "BAA5855B74C7EFB35940AA3DF06F01A7D8499012",
     {"web_changeuserdata", "web", "Change Account", "User can change his own account data"}},
    {"E15D45B044436B6A139206EFAA304A5116965430",
     "9578FE8D519166384E17CEDB7C4567EDD6BC6A77",
     {"web_overridedefaults", "web", "Personal Settings", "User can change his own web settings"}},
    {"84ACED1685D9683A0E57DF474363DD15989B7BD7",
     "6B3701157269BDBFB8BCC83D3FC3646D7CF64FF7",
     {"pacs_fullread", "pacs", "PACS Read", "User can read all PACS data"}},
    {"20913628E6D52452E3802300A050539030ACE449",
     "BADB47D221365B86948B6C44A2FBC4AC62C1295F",
     {"pacs_writeto", "pacs", "PACS Write", "User can store data in the PACS"}},
    {"97F27658631A89B372513CAECF4AFC0C94431285",
     "C255F17C9A19EB34B0891CAF1D861CC1A0A76590",
     {"pacs_readhangprot", "pacs", "Read Hanging Protocols",
      "User can query and retrieve hanging protocols"}},
    {"CC4948B9E8EFD0BBA7F658AFEE4F02403E2765FF",
     "13A1D9910411008383B95DF54AD04B4729B893AF",
     {"pacs_writehangprot", "pacs", "Write Hanging Protocols", "User can store hanging protocols"}},
    {"9806D4D167D40A6A451EF43D7FF16F93D0ED5055",
     "14652AA637F0D64DE6A1547119C8C3BDEBCB81D2",
     {"ris_readfrom", "ris", "RIS Read", "User can read RIS data and the worklist"}},
    {"49B9C9BA5014654B557E2CB4BB25E0F1EBC1D722",
     "B29D1BE464AC9E022A6ED6851B6CB695B352EB55",
     {"ris_writeto", "ris", "RIS Write", "User can write RIS data and procedure steps"}},
    {"9839E2F340DD57E8F837DF3D5891CD67C57DCE6A",
     "E7E172F13C9D46352B33C861BDA7B5C6AA94294F",
     {"ris_delete", "ris", "RIS Delete", "User can delete RIS data"}},
    {"10262EF85664D95AF4ED9EA475B3957DB9974968",
     "91E7321E3EB18ACF831A439A24289B95CA545DCC",
     {"hl7_writeto", "hl7", "HL7 Write", "HL7 partner can change patients and orders"}},
};

// Only two of the four value slots are filled, since ROLES has two data columns here. Aggregate
// initialisation sets the others to nullptr, and SeedInserts stops at the column count, so they do
// not turn into extra NULLs. Two descriptions contain a semicolon inside the text: code that
// splits the generated SQL has to skip quoted literals, as SplitSqlScript does, rather than cut at
// each semicolon.
constexpr TSeedRow kRoles[] = {
    {"C411B0E3C4693123C7AC360ECA632D31782B2447",
     "E8CC2AF33E6543B34251918EA9FDE959C3493E93",
     {"Administrators", "Administrators of the server"}},
    {"CD013EE6C0516B687FA0A414E3799F7DA8AD4A33",
     "D2C6EF66E04F6DDE98E14B149EDEFD36D6D5A582",
     {"Modality", "DICOM nodes; also the role of newly registered (pending) nodes"}},
    {"2E4AD6744632176C502A73CCA1CC13C64A18CACA",
     "F985034C7146AE57B6FCE6365193650CB80BD517",
     {"HL7 Application", "HL7 partners; also the role of newly registered (pending) partners"}},
};

// Each row links a role ID from kRoles to a right ID from kBaseRights. Resolved to names,
// Administrators get admin_isadmin and web_access; Modality gets pacs_writeto, ris_readfrom and
// ris_writeto; HL7 Application gets hl7_writeto. Because newly registered, still pending parties
// share the last two roles, a right added to either of them here reaches those parties as well. A
// link has its own ID and HASH, so a new grant needs a new pair, not a copy of a neighbour's.
constexpr TSeedRow kRoleRights[] = {
    {"FB0E9D27704473D5B8EAEB2417609719E9B81503",
     "C08E2C1D5151C2FA1A0B754977236EF722DDEFAC",
     {"C411B0E3C4693123C7AC360ECA632D31782B2447", "93BBEEE8112B0DE8DFE9155077BBF3608C70D807"}},
    {"67BD1816BB72FE35F7FC65E062A12326AD466EDF",
     "FDBBF1A8033B7F503932FE073249CA6A3EA99850",
     {"C411B0E3C4693123C7AC360ECA632D31782B2447", "96BE858C42C1E338B484537966B4A9AF7FE2296E"}},
    {"EEE1B4BA8D57114A41D08C797D8B1C92EB19CBE3",
     "584B170BFEE4EC913C1276524AD195172018CD8C",
     {"CD013EE6C0516B687FA0A414E3799F7DA8AD4A33", "20913628E6D52452E3802300A050539030ACE449"}},
    {"9E293394E72B2208DFE394EEF6E836BD0D814276",
     "DACF1098941036E31B6FF75219E4F62676DE7DE2",
     {"CD013EE6C0516B687FA0A414E3799F7DA8AD4A33", "9806D4D167D40A6A451EF43D7FF16F93D0ED5055"}},
    {"9465C545E06D2DE0D9FD96EC71BEC1B05F7FCE41",
     "153467E2F80C340AB88178A64022313500694309",
     {"CD013EE6C0516B687FA0A414E3799F7DA8AD4A33", "49B9C9BA5014654B557E2CB4BB25E0F1EBC1D722"}},
    {"02EC6EACFD0B3D13C8573F61DA36922DED0DC4CB",
     "CCD3D4E9E2414B09ABD8F9B80201F179B942D6A5",
     {"2E4AD6744632176C502A73CCA1CC13C64A18CACA", "10262EF85664D95AF4ED9EA475B3957DB9974968"}},
};

// The values are NAME, DESCRIPTION, ORDERBY and RULE. A rule is a comma-separated list of
// conditions, each a DICOM tag in eight hex digits, an equals sign and the wanted value; 00080021
// is the series date and 00080060 the modality. A nullptr rule, as in Newest, is stored as NULL
// and carries no condition. The trailing hyphen in %(DATE-2)- makes an open-ended DICOM date
// range: on the 10th it starts at the 8th, which gives the 8th, 9th and 10th, the three days
// promised by the name. kUserSettings refers to five of these rows by ID.
constexpr TSeedRow kShortcuts[] = {
    {"E7397E7324B9D949810378AC2B50095F529B84E1",
     "D5596BBC130E6B0AC86F0610DD072ABFBF57274E",
     {"Newest", "Show the newest series, ordered by series date.", "seriesdatedesc", nullptr}},
    {"19FAAEA0315A73780EFD2F0E3A01C6862BA38396",
     "44CFE6D08D40B3C6B484453808443CFEF6AE7D55",
     {"Today", "Shows all series from today, ordered by series date.", "seriesdatedesc", "00080021=%(DATE)"}},
    {"A93B0D4F32FDBDAA098C00BE15D62A4B49D5DF11",
     "CF14EE548DC8BB0B4D67341DA76279F3CB943892",
     {"Yesterday", "Shows all seires from yesterday, ordered by series date.", "seriesdatedesc",
      "00080021=%(DATE-1)"}},
    {"7B09806FA66CF5A7D908EEAD6A24DD1D5EE71B55",
     "C77433F0817E4A6194094A426F382D37F8652DD0",
     {"Last 3 Days", "Show all series from the last three days, ordered by series date.", "seriesdatedesc",
      "00080021=%(DATE-2)-"}},
    {"594DBDB1F47040C037E0073AAEDD06337E2268AD",
     "7E6DA3D3BE385B6F8ABA184B2EA2599CA7A25D64",
     {"Todays CTs", "Shows all CT series from today, ordered by series date.", "seriesdatedesc",
      "00080021=%(DATE),00080060=CT"}},
    {"9656BA04A4A802E6C23D41F74BA6127BCD95FEBA",
     "2045BF3DDA04825DFEF3A56ECE032A8082D1D2BE",
     {"Newest Physician Quendel",
      "Show the newest series, ordered by series date, where referring physician is Quendel",
      "seriesdatedesc", "00080090=Quendel*"}},
    {"50E4EDC261FE5AE20F5C55C658A8A2A4F7524BBD",
     "EC95D3A07675B687979053917F949A590B816AB6",
     {"Today Physician Quendel",
      "Shows all series from today, ordered by series date, where referring physician is Quendel.",
      "seriesdatedesc", "00080021=%(DATE),00080090=Quendel*"}},
    {"120E9F41A41815A45D5252F85618C928DA653894",
     "7C67AEB8FF48232A8642DD04BB71E74C0519C364",
     {"Today Sort by Name", "Shows all series from today, ordered by patients name.", "patname",
      "00080021=%(DATE)"}},
    {"9013E6F983DC5DF6C2CA5B39E16A4747C72B4D29",
     "26CB964FBE82E1244B37B3AE8A1A80F7A167B8F1",
     {"Todays CRs", "Shows all CR series from today, ordered by series date.", "seriesdatedesc",
      "00080021=%(DATE),00080060=CR"}},
    {"6F8F77DC8EFA8A58D1FB66B5F1369E949B2292F5",
     "79562565CFC4AF2937F3CFA8D09CB599C6358E43",
     {"Todays MRs", "Shows all MR series from today, ordered by series date.", "seriesdatedesc",
      "00080021=%(DATE),00080060=MR"}},
    {"F93217E190AAFC124FDF547DD64D2A378571EC11",
     "B60977644EBEFC745CB6A0EF65F3F2EEE107FCA2",
     {"Todays DXs", "Shows all DX series from today, ordered by series date.", "seriesdatedesc",
      "00080021=%(DATE),00080060=DX"}},
};

// The first two rows must stay first, because SeedUserSettingDeletes picks them by index. The
// order of the others is free: a number at the end of a setting's name is part of the name, which
// is why queryshortcuts.4 can stand far below queryshortcuts.3. USERID is nullptr throughout, so
// the rows belong to no particular user, and SQL finds them with IS NULL, not with an equals
// comparison. SETTING holds either a DICOM tag or, for defaultquery and queryshortcuts.1 to .5,
// the ID of a row in kShortcuts; defaultquery and queryshortcuts.1 both name Newest.
constexpr TSeedRow kUserSettings[] = {
    {"2F498818995D3803CAB92530E13AEB9068E7CDA8",
     "494BFC894999C0DAFD00CC91F674E76F62F2C533",
     {nullptr, "pacs", "searchfields.2", "00080021"}},
    {"D5637647A12BF16759F2B9F7BD9BE99FF2276B00",
     "FC63AD0C5AEE2A797186BA2DFE46D4A60A4D3ED1",
     {nullptr, "pacs", "defaultquery", "E7397E7324B9D949810378AC2B50095F529B84E1"}},
    {"3622100F32692D33586BA8F9A876D6A9B9636673",
     "C6ADFCE11EBE9864A946BFA18E4E30AE3960540E",
     {nullptr, "pacs", "queryshortcuts.1", "E7397E7324B9D949810378AC2B50095F529B84E1"}},
    {"A8CD9A31589D4E6387122817B327042883FCB5E4",
     "307385BF6E66ED9611AD36CD828EDAA55EDF2D0F",
     {nullptr, "pacs", "queryshortcuts.2", "19FAAEA0315A73780EFD2F0E3A01C6862BA38396"}},
    {"BB49C30E9CD1878167302451DBB389D10639A9D1",
     "260141B571074DD7CFED4312B5276BAE46462F8A",
     {nullptr, "pacs", "queryshortcuts.3", "A93B0D4F32FDBDAA098C00BE15D62A4B49D5DF11"}},
    {"78B8C065B566D83B822324152760DA77C154248D",
     "BDE7A97B4C5436E98E2A7D2251981ECA00DA3D19",
     {nullptr, "pacs", "resultstudyheader.1", "00081030"}},
    {"EB107262E667B4E8D67943CA5328F50A7CC78B5E",
     "A75789AFA645CA128820D5807FFB80B032A6CADC",
     {nullptr, "pacs", "resultstudyheader.2", "00080050"}},
    {"5EC89A276993869A3A3B48CFC43C8F2E873CECBB",
     "50EC6BC367D1E75D51D4A1F4528C11767C291242",
     {nullptr, "pacs", "resultpatientdetails.1", "00100030"}},
    {"AA345148723B58CB25FA506FDC64B59B123911D9",
     "77513DE64291A0978B9950946AF62992BBEF5C0F",
     {nullptr, "pacs", "resultstudydetails.1", "00200010"}},
    {"65FB738C3CBAE547944D64C0F6103A1EA876F3A9",
     "AD3F8E9D2A2B3FF05AD2A86DFDF9655BDA470E0D",
     {nullptr, "pacs", "resultseriesdetails.2", "00081050"}},
    {"02139FA4A240EFA21953613AA44B61CE3C80B4E0",
     "4BB4DCC2CA927658014DEE003F8A48FD17D4A0A1",
     {nullptr, "pacs", "resultstudydetails.2", "00080090"}},
    {"2D0954038B576D53CEBF19B34C670BF6868E5197",
     "511A772A8FCED0BA1A72C57F11FB439E09B14B94",
     {nullptr, "pacs", "resultstudydetails.3", "001021b0"}},
    {"0D061BBBA03A3187D6C01A7E13064582C84BF258",
     "A40D24F62D33682371696E297997F308E4AE6467",
     {nullptr, "pacs", "resultpatientdetails.2", "00100040"}},
    {"6043BA32CFF9B2F2A87EFB7965D8FEF97AD10BBC",
     "DE73EB76014B7E211268747EFE3ED1D9A88F9752",
     {nullptr, "pacs", "resultseriesheader.1", "0008103e"}},
    {"612E3D6BBA344F6441DB7B76FE340839A0F7BEEE",
     "4470B409779A2D24C68DD7259D85ABCC196609B4",
     {nullptr, "pacs", "resultseriesheader.2", "00200011"}},
    {"3E42758E7EB91F23232308C3C180A0951586180E",
     "A02BAF2851365758E4F10F5FE1B3A55A7CE9F615",
     {nullptr, "pacs", "resultseriesheader.3", "00201209"}},
    {"46E01FB04F7C6B9556C21A2E1F7D1DC82EA26657",
     "C50C12DB2D35205E912108DED6C1A32392765AFD",
     {nullptr, "pacs", "resultseriesdetails.1", "00080060"}},
    {"C6D5A86A59BF7647F0B174D55F46AE499B377D40",
     "0325A54A90B342554E305AD03C8EA0A901E68412",
     {nullptr, "pacs", "resultseriesdetails.3", "00180015"}},
    {"94ECD40A650C1C654A107DD29A73740D5C3AF890",
     "B1902451FAE4DB6C0785A1E66379B80671D57C3F",
     {nullptr, "pacs", "resultseriesdetails.4", "00081010"}},
    {"B2C4DE15D2FCAD33113B844786A86D8F1B3257FB",
     "876DF119F523106501B11EB8B5F385E34E3EF519",
     {nullptr, "pacs", "resultseriesdetails.5", "00185100"}},
    {"DD8F5D9C25DD1A0994D2AB4276F225B816B16AE0",
     "3C1A9B409AAD8C9961D24B9170DC4E4520267D83",
     {nullptr, "pacs", "resultseriesdetails.6", "00181030"}},
    {"278E2186103257E86032D8FF64A4C0DCAA4490EA",
     "C10BDD3465D0029322AA270AA98BC6E3E9DFC232",
     {nullptr, "pacs", "resultpatientheader.1", "00101010"}},
    {"8F533F6C419A729C1D1710A048277ACE3677D9A5",
     "9A3590AF92748185FCBF6472EE5D9D559E3086B9",
     {nullptr, "pacs", "resultpatientheader.2", "00101020"}},
    {"71E3EF327F6B010D6AE9EC014FD0B8C46F1D4D2E",
     "2C2E997163B237EEC6EBC05FDBE45DC9A794B51C",
     {nullptr, "pacs", "resultpatientheader.3", "00101030"}},
    {"07C6F73CEA2878C0E05A1A588A2E6903AC20FA74",
     "4352523A55C2B6D064E82AFA247F7CC0F67F4191",
     {nullptr, "pacs", "queryshortcuts.4", "7B09806FA66CF5A7D908EEAD6A24DD1D5EE71B55"}},
    {"EC28139A36A69523B76F9F6307F459131206CE68",
     "8F9546ABAC9BD6360D61E391E54BF47B53FD73D1",
     {nullptr, "pacs", "queryshortcuts.5", "594DBDB1F47040C037E0073AAEDD06337E2268AD"}},
    {"278F7002CD6C3545701E0FFD8FCD71B3562FBC98",
     "6964894C8E8069FFDD2D323CF7B1B49FC412F109",
     {nullptr, "viewer", "anno.common.pos.tl.0", "00100010"}},
    {"AFBA603B5BCF5964C00016DA6A0BE393A96E2EC1",
     "BF71A20340B4845FA846272A0D8ECE0B92FDD153",
     {nullptr, "viewer", "anno.common.pos.tl.1", "00100020"}},
    {"1909262BE080B9C747D1BF7B69D1D27730D5294C",
     "346256925E9A421DA80E3F7DAE6426247D8F69BF",
     {nullptr, "viewer", "anno.common.pos.tl.2", "00100030"}},
    {"9A7BBE1985B4A166DCEB1088FA9BEF0D6461BDFF",
     "6015F8E5F77C93AB082F20A805EF4D81FAE47611",
     {nullptr, "viewer", "anno.common.pos.tl.3", "00100040"}},
    {"BE5EA8C97FA82EFEFBC468782A35F63224365B7B",
     "DBC75EBD1C4125A2B711AF6885422FAE9AB6958C",
     {nullptr, "viewer", "anno.common.pos.tl.4", "00101030"}},
    {"128830022315B1F234B5704C18369FA317F6C79E",
     "E9B5BBC85F22B401B8A5959417AA2D5B8598E04F",
     {nullptr, "viewer", "anno.CR.pos.tr.2", "00181150"}},
    {"AB89874F827D0C5E14567E3581088C39C586AAAF",
     "A388D82E08DAC2FF610C8380072944C84011FB35",
     {nullptr, "viewer", "anno.CR.pos.tr.3", "0018115E"}},
    {"41847A90C5461AEAEB1389612726C2D991CCB776",
     "AFFB36790CCA79075334BFDABAC53E8785ADEFF0",
     {nullptr, "viewer", "anno.CR.pos.tr.0", "00180015"}},
    {"0B6D34BA343F5B532C8C426B5E2F155688837A0F",
     "F83AE99E165529056EC588ABAA1382FF83C3BB07",
     {nullptr, "viewer", "anno.CR.pos.tr.1", "00180060"}},
    {"8676D8CB3A4E59E21CA8FB3956CA8C5235F6B3A4",
     "242A9489C52AB8B653D2006EC00B88F62D217BCC",
     {nullptr, "viewer", "anno.DX.pos.tr.0", "00180015"}},
    {"E1B17511FDA4B4587DC9042DB4202770F970A03A",
     "1ECCDA60582AD05BE131F600A9B98EE419767C50",
     {nullptr, "viewer", "anno.DX.pos.tr.1", "00180060"}},
    {"F95948C36F2F97697BB3A70074FDF1C80BF4E3AF",
     "0D119D02CB50189147F8701B21CEAC4898FF618F",
     {nullptr, "viewer", "anno.DX.pos.tr.2", "00080013"}},
    {"67F1954E4950B5D7F57B89FF3282D8C2CC283C7A",
     "C9C3EBA5A6F454641DF75752C2D224125FA84BAD",
     {nullptr, "viewer", "anno.DX.pos.tr.3", "00181150"}},
    {"D457B9391583E44356C72BE4483D8E07EECC38DA",
     "F96666F4A11316B4F4F44EA6D387E9E814C41119",
     {nullptr, "viewer", "anno.DX.pos.tr.4", "0018115E"}},
    {"0145A4DF81A3E189D097B63F4C223891F4CCE57B",
     "DD690BF4104EC20D19F4B81CA55C4A5028181CBC",
     {nullptr, "viewer", "anno.MR.pos.tr.0", "00180021"}},
    {"455B46AE5165B82BD35D5C766E27D3E06A5B8022",
     "079017C885D3F0C2CF0BF926AD3A90218D31DFB4",
     {nullptr, "viewer", "anno.MR.pos.tr.1", "00180022"}},
    {"980BD4FA9D79372677AD9B9184E13216ECD5BFBF",
     "AB05969FB8B8413A343F58B60950CEC98F9039E0",
     {nullptr, "viewer", "anno.MR.pos.tr.2", "00180023"}},
    {"416B732F7B3C54B3719E7EA903D12FC69A4A754D",
     "501CF857FD9B568F7462DFE14A949664497CD323",
     {nullptr, "viewer", "anno.MR.pos.bl.0", "00180050"}},
    {"5D14C455F6EC8BD7EA788FCD36A2B0B2F3ACBF70",
     "202EF916204F7CA51DD2C6BC1A3B7DDB2CEB39F7",
     {nullptr, "viewer", "anno.MR.pos.bl.1", "00180088"}},
    {"F9F104527FB07C9D09941862A2BE8A854F55C45B",
     "F49251C3A1BFAFC20B84524B7F4C4920C56816F4",
     {nullptr, "viewer", "anno.MR.pos.br.0", "00180080"}},
    {"FE3B7AA107D62C2917A19E9E0FDA36930B147FF5",
     "87CA798DDE52B32A9C7D995306EB4AAAC6BA2D83",
     {nullptr, "viewer", "anno.MR.pos.br.1", "00180081"}},
    {"F0AEC63ECE42598051118E4EFC4E8C8B5B8EED05",
     "2B347BFFE62F3B1C9D79AD9155E865C138C1500D",
     {nullptr, "viewer", "anno.MR.pos.br.2", "00180082"}},
    {"584239F2912E93731B739515C1668A2CC499E312",
     "98FACD2C22C3E089FD868E7607D5F4DBF2A34331",
     {nullptr, "viewer", "anno.MR.pos.br.3", "00180084"}},
    {"4AB5D621416DB6A39BE9C309C313D3FF13C944F4",
     "202235A8D7761EC12736C2A764D1B5DD7FF337E8",
     {nullptr, "viewer", "anno.MR.pos.br.4", "00180085"}},
    {"7AB128CB69E3ED753B9360120F5BB55594DBDA6B",
     "0C8492F0CC07B0C656B070FACF7FC002E5DEC485",
     {nullptr, "viewer", "anno.MG.pos.tr.0", "00180060"}},
    {"F325F26A9979C162414CA171C0F8B81943AAA489",
     "5BCFA0D1753C51294A17F4D9D8D342AB2E6F69BB",
     {nullptr, "viewer", "anno.MG.pos.tr.1", "00181114"}},
    {"80F10F0E953129FFF41882061462FCF141D6DC8B",
     "BCFEE80632B78B80FBF348DAFF6781D5744E81F8",
     {nullptr, "viewer", "anno.MG.pos.tr.2", "00181150"}},
    {"839B2EA28DFA7DEC959BCAAD696AEEECDA916F89",
     "EBAECD0A4B55C794D6C97B425DB6A1E0DD5EBB48",
     {nullptr, "viewer", "anno.MG.pos.tr.3", "00181152"}},
    {"925F5F7FE29449BF25252445A7673DDF6ADC0EFC",
     "373609DA2B326B390A469FDDE7F8FA8C97278DE5",
     {nullptr, "viewer", "anno.MG.pos.bl.0", "001811A0"}},
    {"510AACC77103139EEF219374290359163F3F9E7F",
     "A8A0BCC683D314435A24A7A4A819998DD885435A",
     {nullptr, "viewer", "anno.MG.pos.bl.1", "001811A2"}},
    {"0FC6DC15E5D52ABDE9D840A78BD280FEAE93E2D9",
     "530E1054EE55F56A2EBB8CAFEB53A64CA2C16A4E",
     {nullptr, "viewer", "anno.CT.pos.tr.0", "00180060"}},
    {"0826235F8B8750C76724CE9DC47758C64A291DD9",
     "CFEC2799C2092DA8AC3D2CFC784BB7B7CC0693BA",
     {nullptr, "viewer", "anno.CT.pos.tr.1", "00181151"}},
    {"E83E1DE18DA6A461C9DFDA5E718A7C50897B9F04",
     "2B34C3F1C24B7EAB2DF950F366709B321E47D4A4",
     {nullptr, "viewer", "anno.CT.pos.tr.2", "00181150"}},
    {"C478689C948DDCA4E899D005DEFDF1FE1BB962AB",
     "34CA73E7322E0BE4CE721C0D78218A186BDC3596",
     {nullptr, "viewer", "anno.CT.pos.tr.3", "00181152"}},
    {"2001289127221DEC4D136BC90B3CA5F59FAE906F",
     "C42B0529C0CE1DCDCD3502974C533DB455B0E2EF",
     {nullptr, "viewer", "anno.CT.pos.bl.0", "00180050"}},
    {"7977CC63FA52CA19E90F384CDB1AF6B1ABDD0E05",
     "1A978B37DD63F9A88C8A46C238216A3907604303",
     {nullptr, "viewer", "anno.CT.pos.bl.1", "00180088"}},
    {"B3CBDEF2224401B9F1CC91E7D0F6B3D0141F47D2",
     "88025C87B08B13113320C936102DB8ABE50FE5F2",
     {nullptr, "viewer", "anno.CT.pos.bl.2", "00181030"}},
};

// The RIS patient search's default fields: without them the main RIS page
// of a new site offers nothing to search with to anyone who has not
// chosen fields of their own.
constexpr TSeedRow kRISSearchFields[] = {
    {"C569B807D4D67E5B8C36656FC1177111A7CA017D",
     "0F71F3E66531B117A150DAED2555B5C3C48BF8D0",
     {nullptr, "rispat", "searchfields.1", "00100010"}},
    {"F284F7EAD9ECF0F0BD92A49AB72358AB372E5B0B",
     "69DD528FBE9859C275968B4293F35151DFE331FE",
     {nullptr, "rispat", "searchfields.2", "00100020"}},
    {"068FE66069FAB720952B1D84CBDD48388B9A0B0F",
     "21E98B7D4F2C9F9D50651D22F47FDA696CD10DA0",
     {nullptr, "rispat", "searchfields.3", "00100030"}},
};

// Turns a C string into an SQL literal by wrapping it in single quotes and doubling each single
// quote inside. For example, the five characters it's a become 'it''s a'. An empty string gives
// two quotes with nothing between them, which is a different result from the bare NULL returned
// for nullptr.
std::string Quote(const char* value) {
  // This test has to come before the loop, which dereferences the pointer. The word is returned
  // without quotes, as 'NULL' in quotes would store a four-letter text.
  if (value == nullptr) return "NULL";
  std::string quoted = "'";
  for (const char* p = value; *p != '\0'; ++p) {
    // Adds the extra quote ahead of the original one; a lone quote would end the literal early and
    // leave the rest of the text to be parsed as SQL.
    if (*p == '\'') quoted += '\'';
    quoted += *p;
  }
  quoted += '\'';
  return quoted;
}

}  // namespace

// The group is a function-local static, built on the first call and kept until the program ends,
// so callers may hold on to the reference or its address. Its Rows member is a span over the
// constexpr array and copies no rows. The same holds for the other group functions below.
const TSeedGroup& SeedShortcuts() {
  static const TSeedGroup group{"PACSQUERYSHORTCUTS", {"NAME", "DESCRIPTION", "ORDERBY", "RULE"}, kShortcuts};
  return group;
}

// The column list must match the order of the values in kUserSettings. Both sides are plain
// strings, so swapping two columns would still compile and would store each value under the wrong
// name.
const TSeedGroup& SeedUserSettings() {
  static const TSeedGroup group{"USERSETTINGS", {"USERID", "MODULE", "NAME", "SETTING"}, kUserSettings};
  return group;
}

// Goes into the same table as SeedUserSettings but stays a group of its own, so it can be inserted
// separately. Both groups contain a searchfields.2; the MODULE value, rispat here and pacs there,
// tells them apart.
const TSeedGroup& SeedRISSearchFields() {
  static const TSeedGroup group{"USERSETTINGS", {"USERID", "MODULE", "NAME", "SETTING"}, kRISSearchFields};
  return group;
}

// One of three groups that fill RIGHTS. They share one column list, and their rows do not overlap,
// so inserting all three gives 16 rights.
const TSeedGroup& SeedRightsVersion2() {
  static const TSeedGroup group{"RIGHTS", {"NAME", "MODULE", "DISPLAYNAME", "DESCRIPTION"}, kRightsVersion2};
  return group;
}

const TSeedGroup& SeedRightsVersion4() {
  static const TSeedGroup group{"RIGHTS", {"NAME", "MODULE", "DISPLAYNAME", "DESCRIPTION"}, kRightsVersion4};
  return group;
}

const TSeedGroup& SeedBaseRights() {
  static const TSeedGroup group{"RIGHTS", {"NAME", "MODULE", "DISPLAYNAME", "DESCRIPTION"}, kBaseRights};
  return group;
}

// Has to be inserted before SeedRoleRights, whose ROLEID values are the IDs of these rows.
const TSeedGroup& SeedRoles() {
  static const TSeedGroup group{"ROLES", {"NAME", "DESCRIPTION"}, kRoles};
  return group;
}

// The two columns hold IDs, not names, so both the roles and the base rights should already be in
// the database when these rows go in.
const TSeedGroup& SeedRoleRights() {
  static const TSeedGroup group{"RELROLESRIGHTS", {"ROLEID", "RIGHTID"}, kRoleRights};
  return group;
}

// Builds one complete statement per row and keeps the order of the group; a group without rows
// yields an empty vector. The first grant in kRoleRights, with its IDs shortened, becomes INSERT
// INTO RELROLESRIGHTS (ID, HASH, LASTUPDATE, ROLEID, RIGHTID) VALUES ('FB0E...', 'C08E...',
// '01.01.2026, 00:00:00.000', 'C411...', '93BB...'); with the semicolon included. Table and column
// names are inserted as they are, without quoting, so they must be valid plain identifiers.
std::vector<std::string> SeedInserts(const TSeedGroup& group) {
  // The part up to the opening bracket of VALUES is the same for the whole group, so it is put
  // together once and copied for each row. ID, HASH and LASTUPDATE come first in every seeded
  // table and are therefore missing from Columns.
  std::string head = std::string("INSERT INTO ") + group.Table + " (ID, HASH, LASTUPDATE";
  for (const char* column : group.Columns) head += std::string(", ") + column;
  head += ") VALUES (";
  std::vector<std::string> statements;
  for (const TSeedRow& row : group.Rows) {
    // LASTUPDATE is the shared constant and not the current time; otherwise two servers seeded at
    // different moments would hold different versions of the same row.
    std::string statement = head + Quote(row.Id) + ", " + Quote(row.Hash) + ", " + Quote(kSeedLastUpdate);
    // The column count sets the limit, not the size of Values. With two columns, as in ROLES,
    // slots 2 and 3 are never read. A group may name at most four columns, because a fifth would
    // read past the end of the array.
    for (size_t i = 0; i < group.Columns.size(); ++i) statement += ", " + Quote(row.Values[i]);
    statement += ");";
    statements.push_back(std::move(statement));
  }
  return statements;
}

// Returns two DELETE statements, one for each ID. They have to run before the inserts of
// SeedUserSettings, or they would remove the rows just added. Where a row does not exist, its
// DELETE simply matches nothing, which SQL does not treat as an error.
std::vector<std::string> SeedUserSettingDeletes() {
  // The first two default settings replace rows of the same name; deleting
  // them by their fixed IDs first lets the chain run again on a database
  // that holds them.
  std::vector<std::string> statements;
  // Indexes 0 and 1 are searchfields.2 and defaultquery. Placing another row ahead of them in
  // kUserSettings would silently change which settings get deleted.
  for (int i = 0; i < 2; ++i) {
    statements.push_back(std::string("DELETE FROM USERSETTINGS WHERE ID = ") + Quote(kUserSettings[i].Id));
  }
  return statements;
}

// Produces 103 statements: 16 rights, 3 roles, 6 role grants, 11 shortcuts, 66 user settings and
// the version row. They are meant to be run in this order. The deletions of SeedUserSettingDeletes
// are left out, since a fresh database has no earlier settings to replace.
std::vector<std::string> CreationSeedStatements() {
  std::vector<std::string> statements;
  // Referenced rows come before the rows that refer to them: rights and roles before the grants
  // that join them, shortcuts before the settings that hold their IDs. A new group belongs after
  // whatever its rows point to. Storing addresses works because each function returns a reference
  // to a static object.
  for (const TSeedGroup* group :
       {&SeedRightsVersion2(), &SeedRightsVersion4(), &SeedBaseRights(), &SeedRoles(), &SeedRoleRights(),
        &SeedShortcuts(), &SeedUserSettings(), &SeedRISSearchFields()}) {
    // The vector returned by SeedInserts is a temporary that the range-based for keeps alive until
    // the loop ends, so its strings can be moved out instead of copied.
    for (std::string& statement : SeedInserts(*group)) statements.push_back(std::move(statement));
  }
  // The version row comes last, so when the statements run in order it is written only after the
  // seed rows. It belongs to no group and has no ID, HASH or LASTUPDATE. The number comes from
  // kSchemaVersion and is written without quotes, as a numeric literal.
  statements.push_back("INSERT INTO SYS_DB_VERSION (DBVERSION) VALUES (" + std::to_string(kSchemaVersion) +
                       ");");
  return statements;
}

}  // namespace archive::detail
