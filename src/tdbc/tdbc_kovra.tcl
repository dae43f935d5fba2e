# tdbc::kovra: Kovra as a TDBC driver. The classes derive from tdbc's own; every statement
# runs through the ::kovra commands, so a whole result is shaped in one call (allrows), a loop
# streams its rows (foreach), and a statement is prepared on the server once, when the script
# prepares it, and executed from that copy every time.

package require Tcl 8.6-
package require tdbc
package require Kovra 1.4

namespace eval ::tdbc::kovra {
    namespace export connection

    # A parameter with no value is sent as NULL through this token, and a NULL read back
    # with it is told from every value: no text the server sends holds a NUL character.
    variable null \u0000kovra-null\u0000
    # A statement's execute, its columns and the outcome of its run, for the result set it
    # makes next.
    variable outcome {}

    # The connection options: the ones of tdbc::postgres, in its order, then Kovra's own.
    variable options {
        -host -hostaddr -port -database -db -user -password -passwd -options -tty -service
        -timeout -sslmode -requiressl -krbsrvname -encoding -isolation -readonly -conninfo
        -handle
    }
    # The libpq keyword of each option given to the connect (-tty: libpq has none any more).
    variable keywords {
        -host host -hostaddr hostaddr -port port -database dbname -db dbname -user user
        -password password -passwd password -options options -service service
        -sslmode sslmode -krbsrvname krbsrvname
    }
    variable isolations {readuncommitted readcommitted repeatableread serializable}
    variable isolationSql {
        readuncommitted {READ UNCOMMITTED} readcommitted {READ COMMITTED}
        repeatableread {REPEATABLE READ} serializable SERIALIZABLE
    }

    # The TDBC names of the server's types by their OIDs, as tdbc::postgres's params names
    # them: the last name of an OID that has several.
    variable typeTable {
        21 smallint 23 integer 21 tinyint 701 float 700 real 701 double 1114 timestamp
        20 bigint 1082 date 1083 time 1560 bit 1700 numeric 1700 decimal 25 text
        17 varbinary 1043 varchar 1042 char
    }
    variable paramTypes {}
    foreach {oid name} $typeTable { dict set paramTypes $oid $name }
    unset oid name
    # columns reads the catalogue's type names.
    variable catalogTypes {
        int2 smallint int4 integer int8 bigint float4 real float8 float timestamp timestamp
        date date time time bit bit numeric numeric text text bytea varbinary varchar varchar
        bpchar char
    }
    # The return options of a Kovra error with the errorCode TDBC class sqlstate KOVRA detail;
    # its message, -diagnostics and error info are kept. Other errors are left as they are.
    proc Convert {options} {
        set ec [dict get $options -errorcode]
        switch -glob -- $ec {
            {KOVRA SQLSTATE *} {
                lassign $ec - - - state condition
                dict set options -errorcode \
                    [list TDBC [::tdbc::mapSqlState $state] $state KOVRA $condition]
            }
            {KOVRA CONNECTION *} {
                set reason [lindex $ec 2]
                set state HY000
                if {[dict exists {lost 08006 timeout HYT00 closed 08003} $reason]} {
                    set state [dict get {lost 08006 timeout HYT00 closed 08003} $reason]
                }
                dict set options -errorcode \
                    [list TDBC [::tdbc::mapSqlState $state] $state KOVRA $reason]
            }
            {KOVRA *} {
                dict set options -errorcode [list TDBC GENERAL_ERROR HY000 KOVRA [lindex $ec 1]]
            }
        }
        return $options
    }

    # Runs a ::kovra command (one that reads no variable of its caller); a Kovra error is
    # raised again by Convert.
    proc Run {cmd} {
        if {[catch {{*}$cmd} result options] == 1} {
            set options [Convert $options]
            dict set options -level 1
            return -options $options $result
        }
        return $result
    }

    # The rows of kovra::query -as columns read with the null token, in the shape asked for:
    # NULL empty in lists, absent from dicts; keys named as tdbc::postgres names them (a
    # repeated name gets #2, #3, ...).
    proc Reshape {names rows as} {
        variable null
        if {$as eq "lists"} {
            return [lmap row $rows {
                lmap v $row { if {$v eq $null} { string cat } else { set v } }
            }]
        }
        set names [Keys $names]
        return [lmap row $rows {
            set d {}
            foreach k $names v $row { if {$v ne $null} { dict set d $k $v } }
            set d
        }]
    }

    # Column names as dict keys: the second and later of a name get #2, #3, ...
    proc Keys {names} {
        set seen {}
        return [lmap n $names {
            if {[dict exists $seen $n]} {
                dict incr seen $n
                string cat $n # [dict get $seen $n]
            } else {
                dict set seen $n 1
                set n
            }
        }]
    }

    # The options of allrows and foreach, -as dicts by default, and the words after them. The
    # usual words are read here; anything else (an abbreviation, a wrong option) by tdbc's
    # own parser, which raises its errors.
    proc Options {argv} {
        set opts {-as dicts}
        set i 0
        foreach {key value} $argv {
            switch -exact -- $key {
                -as {
                    if {$value ni {lists dicts}} break
                    dict set opts -as $value
                }
                -columnsvariable { dict set opts -columnsvariable $value }
                -- { return [list $opts [lrange $argv $i+1 end]] }
                default {
                    if {[string index $key 0] eq "-"} break
                    return [list $opts [lrange $argv $i end]]
                }
            }
            incr i 2
        }
        if {$i >= [llength $argv]} { return [list $opts {}] }
        set rest [::tdbc::ParseConvenienceArgs $argv opts]
        return [list $opts $rest]
    }

    # Raises unless obj is an object of the driver's class (what: its name in the message).
    proc CheckObject {obj class what} {
        if {![info object isa object $obj]} {
            return -code error -level 2 -errorcode [list TCL LOOKUP OBJECT $obj] \
                "$obj does not refer to an object"
        }
        if {![info object isa typeof $obj $class]} {
            return -code error -level 2 -errorcode [list TDBC GENERAL_ERROR HY000 KOVRA $what] \
                "$obj does not refer to a Kovra $what"
        }
    }

    # The first words of a foreach body that needs its row reshaped (a statement whose
    # column names repeat, or one that binds NULL through the token).
    proc Row {varName names as} {
        upvar 1 $varName row
        set row [lindex [Reshape $names [list $row] $as] 0]
    }
}

# The connection: wraps a Kovra connection handle, made by the constructor or given with
# -handle (then left open when the connection closes, since its owner closes it).
::oo::class create ::tdbc::kovra::connection {
    superclass ::tdbc::connection

    variable conn own settings levels

    constructor args {
        next
        if {[llength $args] % 2 != 0} {
            return -code error -errorcode {TCL WRONGARGS} "wrong # args: should be\
                \"[string trimleft [self class] :] create [namespace tail [self]]\
                ?-option value?...\""
        }
        set own 1
        # One word per transaction level: a savepoint's name, empty for the BEGIN.
        set levels {}
        set settings {-encoding UTF8 -isolation readcommitted -readonly 0 -timeout {}}
        set given {}
        foreach {option value} $args {
            set option [my Option $option]
            dict set given $option $value
        }
        # The settings that need no connection are checked before connecting.
        foreach option {-encoding -timeout} {
            if {[dict exists $given $option]} {
                my configure $option [dict get $given $option]
            }
        }
        if {[dict exists $given -handle]} {
            if {[dict size [dict remove $given -handle -isolation -readonly -timeout \
                    -encoding]] > 0} {
                return -code error -errorcode {TDBC GENERAL_ERROR HY000 KOVRA handle} \
                    "-handle takes no other connection option"
            }
            set conn [dict get $given -handle]
            if {[catch {kovra::status $conn}]} {
                return -code error -errorcode [list TDBC GENERAL_ERROR HY000 KOVRA handle] \
                    "$conn does not refer to a Kovra connection"
            }
            set own 0
        } else {
            my Connect $given
        }
        dict set settings -handle $conn
        set settings [dict merge $settings [dict remove $given -handle -isolation -readonly \
            -encoding -timeout]]
        foreach option {-isolation -readonly} {
            if {[dict exists $given $option]} {
                my configure $option [dict get $given $option]
            }
        }
    }

    destructor {
        if {[info exists own] && $own && [info exists conn]} {
            catch {close $conn}
        }
    }

    # The full name of an option, from any unique prefix of it.
    method Option {option} {
        if {$option eq "-passwd"} { return -password }
        tcl::prefix match -message option \
            [lsearch -all -inline -not $::tdbc::kovra::options -passwd] $option
    }

    # Opens the connection from the options given to the constructor.
    method Connect {given} {
        set params {}
        set cmd [list kovra::connect]
        dict for {option value} $given {
            if {[dict exists $::tdbc::kovra::keywords $option]} {
                dict set params [dict get $::tdbc::kovra::keywords $option] $value
            }
        }
        if {[dict exists $given -requiressl] && [string is true -strict \
                [dict get $given -requiressl]] && ![dict exists $params sslmode]} {
            dict set params sslmode require
        }
        set timeout [dict get $settings -timeout]
        if {$timeout ne "" && $timeout > 0} { lappend cmd -timeout $timeout }
        if {[dict exists $given -conninfo]} {
            set info [dict get $given -conninfo]
            if {[dict size $params] > 0} {
                if {[regexp {^postgres(ql)?://} $info]} {
                    return -code error -level 2 \
                        -errorcode {TDBC GENERAL_ERROR HY000 KOVRA conninfo} \
                        "a -conninfo URI takes no other connection option"
                }
                # A keyword given later in a connection string overrides an earlier one.
                dict for {key value} $params {
                    append info " $key='[string map {\\ \\\\ ' \\'} $value]'"
                }
            }
            lappend cmd $info
        } else {
            lappend cmd -params $params
        }
        set conn [::tdbc::kovra::Run $cmd]
    }

    # The handle of the Kovra connection, for the statements.
    method handle {} { return $conn }

    forward statementCreate ::tdbc::kovra::statement create

    # $db configure ?option? ?value option value ...?
    method configure args {
        if {[llength $args] == 0} {
            set status [kovra::status $conn]
            set out {}
            foreach option $::tdbc::kovra::options {
                if {$option in {-db -passwd}} continue
                switch -- $option {
                    -host { set v [dict get $status host] }
                    -port { set v [dict get $status port] }
                    -database { set v [dict get $status dbname] }
                    -user { set v [dict get $status user] }
                    default {
                        set v [expr {[dict exists $settings $option] \
                            ? [dict get $settings $option] : ""}]
                    }
                }
                lappend out $option $v
            }
            return $out
        }
        if {[llength $args] == 1} {
            set option [my Option [lindex $args 0]]
            switch -- $option {
                -db { set option -database }
                -passwd { set option -password }
            }
            return [dict get [my configure] $option]
        }
        if {[llength $args] % 2 != 0} {
            return -code error -errorcode {TCL WRONGARGS} \
                "wrong # args: should be \"[self] configure ?-option value?...\""
        }
        set options {}
        foreach {option value} $args {
            lappend options [my Option $option] $value
        }
        foreach {option value} $options {
            switch -- $option {
                -encoding {
                    if {[string map {- {} _ {}} [string toupper $value]] ni {UTF8 UNICODE}} {
                        return -code error -errorcode {TDBC GENERAL_ERROR HY000 KOVRA encoding} \
                            "-encoding is read-only: Kovra always talks to the server in UTF8"
                    }
                }
                -isolation {
                    set level [tcl::prefix match -message "isolation level" \
                        -error [list -errorcode [list TCL LOOKUP INDEX {isolation level} $value]] \
                        $::tdbc::kovra::isolations $value]
                    ::tdbc::kovra::Run [list kovra::query $conn "SET SESSION CHARACTERISTICS AS\
                        TRANSACTION ISOLATION LEVEL\
                        [dict get $::tdbc::kovra::isolationSql $level]"]
                    dict set settings -isolation $level
                }
                -readonly {
                    if {![string is boolean -strict $value]} {
                        return -code error -errorcode {TCL VALUE BOOLEAN} \
                            "expected boolean value but got \"$value\""
                    }
                    set value [expr {$value ? 1 : 0}]
                    ::tdbc::kovra::Run [list kovra::query $conn "SET SESSION CHARACTERISTICS AS\
                        TRANSACTION [expr {$value ? {READ ONLY} : {READ WRITE}}]"]
                    dict set settings -readonly $value
                }
                -timeout {
                    if {![string is entier -strict $value] || $value < 0} {
                        return -code error -errorcode {TCL VALUE TIMEOUT} \
                            "expected a timeout in milliseconds but got \"$value\""
                    }
                    dict set settings -timeout $value
                }
                default {
                    return -code error -errorcode [list TDBC GENERAL_ERROR HY000 KOVRA \
                        readOnly] "\"$option\" option cannot be changed dynamically"
                }
            }
        }
        return
    }

    # $db preparecall call: a stored procedure call in ODBC's escape form.
    method preparecall {call} {
        regexp {^[[:space:]]*(?:([A-Za-z_][A-Za-z_0-9]*)[[:space:]]*=)?(.*)} \
            $call -> varName rest
        if {$varName eq {}} {
            my prepare "SELECT $rest"
        } else {
            my prepare "SELECT $rest AS \"$varName\""
        }
    }

    # $db begintransaction: BEGIN, or a savepoint inside a transaction already begun (by this
    # connection, or, on a connection given with -handle, by another of its users).
    method begintransaction {} {
        if {[llength $levels] == 0 && ($own || [dict get [kovra::status $conn] transaction] ni
                {intrans inerror})} {
            set sql BEGIN
            set sp {}
        } else {
            set sp tdbc_kovra_[expr {[llength $levels] + 1}]
            set sql "SAVEPOINT $sp"
        }
        if {[catch {kovra::query $conn $sql} result options]} {
            return -options [::tdbc::kovra::Convert $options] $result
        }
        lappend levels $sp
        return
    }

    # $db commit: COMMIT, or the release of the innermost savepoint.
    method commit {} {
        set sp [my Leave]
        set sql [expr {$sp eq "" ? "COMMIT" : "RELEASE SAVEPOINT $sp"}]
        if {[catch {kovra::query $conn $sql} result options]} {
            return -options [::tdbc::kovra::Convert $options] $result
        }
        return
    }

    # $db rollback: ROLLBACK, or back to the innermost savepoint (then released).
    method rollback {} {
        set sp [my Leave]
        if {$sp eq ""} {
            ::tdbc::kovra::Run [list kovra::query $conn ROLLBACK]
        } else {
            ::tdbc::kovra::Run [list kovra::query $conn "ROLLBACK TO SAVEPOINT $sp"]
            ::tdbc::kovra::Run [list kovra::query $conn "RELEASE SAVEPOINT $sp"]
        }
        return
    }

    # Ends the innermost level, whatever its COMMIT or ROLLBACK then does: returns its
    # savepoint, empty for the transaction itself.
    method Leave {} {
        if {[llength $levels] == 0} {
            return -code error -level 2 -errorcode {TDBC GENERAL_ERROR HY010 KOVRA -1} \
                "no transaction is in progress"
        }
        set sp [lindex $levels end]
        set levels [lrange $levels 0 end-1]
        return $sp
    }

    # $db tables ?pattern?: a dict of the tables and views the search path shows, each to
    # an empty dict.
    method tables {{pattern %}} {
        set out {}
        foreach name [::tdbc::kovra::Run [list kovra::query -as list $conn {
            SELECT c.relname FROM pg_catalog.pg_class c
            WHERE c.relkind IN ('r', 'v', 'm', 'f', 'p')
              AND pg_catalog.pg_table_is_visible(c.oid) AND c.relname LIKE $1
            ORDER BY c.relname} $pattern]] {
            dict set out $name {}
        }
        return $out
    }

    # $db columns table ?pattern?: a dict of the table's columns, each to its name, type,
    # precision, scale and nullable, as tdbc::postgres gives them.
    method columns {table {pattern %}} {
        set out {}
        foreach row [::tdbc::kovra::Run [list kovra::query -as lists $conn {
            SELECT column_name, udt_name, coalesce(character_maximum_length,
                       numeric_precision, datetime_precision), numeric_scale,
                   is_nullable = 'YES', ordinal_position
            FROM information_schema.columns
            WHERE table_name = $1 AND column_name LIKE $2
              AND table_schema = ANY (pg_catalog.current_schemas(true))
            ORDER BY ordinal_position} $table $pattern]] {
            lassign $row name udt precision scale nullable
            set d [dict create name $name]
            if {[dict exists $::tdbc::kovra::catalogTypes $udt]} {
                set type [dict get $::tdbc::kovra::catalogTypes $udt]
                dict set d type $type
                if {$type ni {date time timestamp} && $precision ne ""} {
                    dict set d precision $precision
                }
                if {$scale ne ""} { dict set d scale $scale }
            }
            dict set d nullable [expr {$nullable ? 1 : 0}]
            dict set out $name $d
        }
        return $out
    }
}

# A statement: its text with the driver's :name, $name and @name variables turned into
# $1, $2, ..., prepared on the server when made.
::oo::class create ::tdbc::kovra::statement {
    superclass ::tdbc::statement

    variable db dbSettings conn sql names types columns shaped bytea declared resultSetSeq

    constructor {connection sqlcode} {
        next
        ::tdbc::kovra::CheckObject $connection ::tdbc::kovra::connection connection
        set db $connection
        # The connection's settings, read by every execution for -timeout.
        namespace eval [self namespace] \
            [list namespace upvar [info object namespace $db] settings dbSettings]
        set conn [$db handle]
        set names {}
        set sql {}
        set numbers {}
        foreach token [::tdbc::tokenize $sqlcode] {
            if {[regexp {^[:$@][[:alnum:]_]+$} $token]} {
                set name [string range $token 1 end]
                if {![dict exists $numbers $name]} {
                    lappend names $name
                    dict set numbers $name [llength $names]
                }
                append sql \$ [dict get $numbers $name]
            } elseif {$token eq ";"} {
                return -code error -errorcode {TDBC SYNTAX_ERROR_OR_ACCESS_RULE_VIOLATION 42000\
                    KOVRA semicolon} "tdbc::kovra does not support semicolons in statements"
            } else {
                append sql $token
            }
        }
        lassign [::tdbc::kovra::Run [list kovra::tdbc::prepare $conn $sql]] types columns
        # Rows can be kovra's own dicts when no two columns share a name.
        set shaped [expr {[llength [lsort -unique $columns]] == [llength $columns]}]
        set bytea [lsearch -all -exact $types 17]
        set declared {}
    }

    forward resultSetCreate ::tdbc::kovra::resultset create

    # $statement execute ?dict?: the parameters are read here, from the dict or the caller's
    # variables, the statement runs, and the result set is made around its outcome.
    method execute args {
        if {[llength $args] > 1} {
            return -code error -errorcode {TCL WRONGARGS} \
                "wrong # args: should be \"[self] execute ?dictionary?\""
        }
        # The rows keep NULL apart from the empty string (the token) for nextdict.
        if {[llength $args] == 0 && [llength $bytea] == 0} {
            # The usual call, read here without Command's frame: the caller's variables, a
            # missing one as the token (always given, so that the rows keep NULL too).
            set null $::tdbc::kovra::null
            set cmd [list kovra::query -as lists -null $null -params [lmap name $names {
                upvar 1 $name value
                if {[info exists value]} { set value } else { set null }
            }]]
            set timeout [dict get $dbSettings -timeout]
            if {$timeout ne "" && $timeout > 0} { lappend cmd -timeout $timeout }
            lappend cmd $conn $sql
        } else {
            set cmd [my Command 2 [llength $args] [lindex $args 0] lists [llength $columns] \
                usesToken]
        }
        set seq [incr resultSetSeq]
        if {[catch {{*}$cmd} outcome options]} {
            return -options [::tdbc::kovra::Convert $options] $outcome
        }
        # The constructor takes the outcome from here, untouched by any script between; a
        # result set that cannot be made (its name taken) leaves it to no later one.
        set self [self]
        set ::tdbc::kovra::outcome [list $self $columns $outcome]
        if {[catch {::tdbc::kovra::resultset create [namespace current]::ResultSet::$seq $self} \
                rs options]} {
            set ::tdbc::kovra::outcome {}
            return -options $options $rs
        }
        return $rs
    }

    # The command of a result set made by resultSetCreate: one with the parameters of the
    # dict or of the variables of the level that made it.
    method Pending {hasDict dict} {
        return [my Command 3 $hasDict $dict lists [llength $columns] usesToken]
    }

    # $statement params: a dict of the parameters, each to its name, direction, type,
    # precision and scale.
    method params {} {
        set out {}
        foreach name $names oid $types {
            set d [dict create name $name direction in]
            if {[dict exists $declared $name]} {
                set d [dict merge $d [dict get $declared $name]]
            } else {
                if {[dict exists $::tdbc::kovra::paramTypes $oid]} {
                    dict set d type [dict get $::tdbc::kovra::paramTypes $oid]
                }
                dict set d precision 0
                dict set d scale 0
            }
            dict set out $name $d
        }
        return $out
    }

    # $statement paramtype name ?direction? type ?precision ?scale??: the server has already
    # typed the parameter; what is declared is what params reports.
    method paramtype {name args} {
        set direction in
        if {[lindex $args 0] in {in out inout}} {
            set args [lassign $args direction]
        }
        if {[llength $args] < 1 || [llength $args] > 3} {
            return -code error -errorcode {TCL WRONGARGS} "wrong # args: should be\
                \"[self] paramtype name ?direction? type ?precision ?scale??\""
        }
        lassign $args type precision scale
        if {$name ni $names} {
            return -code error -errorcode [list TDBC GENERAL_ERROR HY000 KOVRA noParam] \
                "unknown parameter \"$name\": must be [join $names {, }]"
        }
        dict set declared $name [dict create direction $direction type $type \
            precision [expr {$precision eq "" ? 0 : $precision}] \
            scale [expr {$scale eq "" ? 0 : $scale}]]
        return
    }

    # The command that runs the statement with the values of its parameters: from the dict
    # when hasDict, else from the variables at the given level. A parameter without a value
    # is NULL (then the null token is in use: usesToken is set).
    method Command {level hasDict dict shape forceToken usesTokenVar} {
        upvar 1 $usesTokenVar usesToken
        set usesToken $forceToken
        set null $::tdbc::kovra::null
        if {$hasDict} {
            set values [lmap name $names {
                if {[dict exists $dict $name]} {
                    dict get $dict $name
                } else {
                    set usesToken 1
                    set null
                }
            }]
        } else {
            set values [lmap name $names {
                upvar $level $name value
                if {[info exists value]} {
                    set value
                } else {
                    set usesToken 1
                    set null
                }
            }]
        }
        # bytea goes as text in its hex form, from the bytes of the value.
        foreach i $bytea {
            set v [lindex $values $i]
            if {$v eq $null} continue
            if {[regexp {[^\u0000-\u00ff]} $v]} { set v [encoding convertto utf-8 $v] }
            lset values $i "\\x[binary encode hex $v]"
        }
        set cmd [list kovra::query -as $shape]
        if {$usesToken} { lappend cmd -null $null }
        set timeout [dict get $dbSettings -timeout]
        if {$timeout ne "" && $timeout > 0} { lappend cmd -timeout $timeout }
        return [lappend cmd -params $values $conn $sql]
    }

    # What allrows and foreach do first: the columns go to their caller's -columnsvariable,
    # and a statement without rows runs once here (1 is returned: there is nothing to loop
    # over, and its count of rows is not a row).
    method Prologue {opts hasDict dict} {
        if {[dict exists $opts -columnsvariable]} {
            upvar 2 [dict get $opts -columnsvariable] columnsVar
            set columnsVar $columns
        }
        if {[llength $columns] > 0} { return 0 }
        ::tdbc::kovra::Run [my Command 3 $hasDict $dict lists 0 usesToken]
        return 1
    }

    # $statement allrows ?-as lists|dicts? ?-columnsvariable name? ?--? ?dict?
    # One kovra::query makes every row, in the shape asked for.
    method allrows args {
        if {[lindex $args 0] eq "-as" && [lindex $args 1] in {lists dicts} && ([llength $args] == 2
                || ([llength $args] == 3 && [string index [lindex $args 2] 0] ne "-"))} {
            # The usual words, as Options reads them, without its loop.
            set opts [lrange $args 0 1]
            set rest [lrange $args 2 end]
        } else {
            lassign [::tdbc::kovra::Options $args] opts rest
        }
        if {[llength $rest] > 1} {
            return -code error -errorcode {TDBC GENERAL_ERROR HY000 {} wrongNumArgs} \
                "wrong # args: should be [lrange [info level 0] 0 1]\
                ?-option value?... ?--? ?dictionary?"
        }
        set hasDict [llength $rest]
        set as [dict get $opts -as]
        if {[my Prologue $opts $hasDict [lindex $rest 0]]} { return {} }
        if {$as eq "dicts" && $shaped} {
            set cmd [my Command 2 $hasDict [lindex $rest 0] dicts 0 usesToken]
            if {!$usesToken} { return [::tdbc::kovra::Run $cmd] }
        }
        # Without kovra's own dicts, NULL must be told from the empty string: the token.
        set cmd [my Command 2 $hasDict [lindex $rest 0] lists [expr {$as eq "dicts"}] usesToken]
        if {[catch {{*}$cmd} rows options]} {
            return -options [::tdbc::kovra::Convert $options] $rows
        }
        if {$as eq "lists" && !$usesToken} { return $rows }
        return [::tdbc::kovra::Reshape $columns $rows $as]
    }

    # $statement foreach ?-as lists|dicts? ?-columnsvariable name? ?--? varName ?dict? script
    # The rows stream through kovra::foreach, in bounded memory, the script run at the
    # caller's level.
    method foreach args {
        lassign [::tdbc::kovra::Options $args] opts rest
        if {[llength $rest] != 2 && [llength $rest] != 3} {
            return -code error -errorcode {TDBC GENERAL_ERROR HY000 {} wrongNumArgs} \
                "wrong # args: should be [lrange [info level 0] 0 1]\
                ?-option value?... ?--? varName ?dictionary? script"
        }
        set varName [lindex $rest 0]
        set script [lindex $rest end]
        set hasDict [expr {[llength $rest] == 3}]
        set as [dict get $opts -as]
        if {[my Prologue $opts $hasDict [lindex $rest 1]]} return
        set cmd [my Command 2 $hasDict [lindex $rest 1] lists 0 usesToken]
        set values [lindex $cmd [lsearch -exact $cmd -params]+1]
        set loop [list kovra::foreach -as [expr {$as eq "lists" ? "list" : "dict"}]]
        if {$usesToken || ($as eq "dicts" && !$shaped)} {
            # The row is reshaped first, by the body's first words.
            set loop [list kovra::foreach -as list -null $::tdbc::kovra::null]
            set script "[list ::tdbc::kovra::Row $varName $columns $as]\n$script"
        }
        lappend loop $varName $conn $sql {*}$values $script
        set code [catch {uplevel 1 $loop} result options]
        if {$code == 0} {
            # The loop's own result (kovra::foreach counts the rows) is not TDBC's: nothing.
            set result {}
        } elseif {$code == 1} {
            set options [::tdbc::kovra::Convert $options]
        } elseif {$code == 2} {
            set options [dict merge {-level 1} $options]
            dict incr options -level
        }
        return -options $options $result
    }
}

# A result set: the whole outcome of one execute, read row by row.
::oo::class create ::tdbc::kovra::resultset {
    superclass ::tdbc::resultset

    variable names rows count next

    # $resultSetClass create name statement ?dict?: runs the statement, with the parameters
    # of the dict or the caller's variables; a result set made by execute takes the outcome
    # that execute's run left for it.
    constructor {statement args} {
        set next 0
        lassign $::tdbc::kovra::outcome owner names outcome
        if {$owner eq $statement && $owner ne "" && [llength $args] == 0} {
            set ::tdbc::kovra::outcome {}
        } else {
            if {[llength $args] > 1} {
                return -code error -errorcode {TCL WRONGARGS} "wrong # args: should be\
                    \"[lindex [info level 0] 0] [lindex [info level 0] 1] statement\
                    ?dictionary?\""
            }
            ::tdbc::kovra::CheckObject $statement ::tdbc::kovra::statement statement
            set ns [info object namespace $statement]
            set cmd [${ns}::my Pending [llength $args] [lindex $args 0]]
            set names [set ${ns}::columns]
            if {[catch {{*}$cmd} outcome options]} {
                return -options [::tdbc::kovra::Convert $options] $outcome
            }
        }
        if {[llength $names] > 0} {
            set rows $outcome
            set count [llength $rows]
        } else {
            set rows {}
            set count $outcome
        }
    }

    method columns {} { return $names }
    method rowcount {} { return $count }

    method nextlist {varName} {
        upvar 1 $varName row
        if {$next >= [llength $rows]} { return 0 }
        set row [lindex [::tdbc::kovra::Reshape $names [lrange $rows $next $next] lists] 0]
        incr next
        return 1
    }

    method nextdict {varName} {
        upvar 1 $varName row
        if {$next >= [llength $rows]} { return 0 }
        set row [lindex [::tdbc::kovra::Reshape $names [lrange $rows $next $next] dicts] 0]
        incr next
        return 1
    }

    # $resultset allrows ?-as lists|dicts? ?-columnsvariable name?: the rows not read yet,
    # reshaped in one pass.
    method allrows args {
        set rest [::tdbc::ParseConvenienceArgs $args opts]
        if {[llength $rest] != 0} {
            return -code error -errorcode {TDBC GENERAL_ERROR HY000 {} wrongNumArgs} \
                "wrong # args: should be [self] allrows ?-option value?... ?--?"
        }
        if {[dict exists $opts -columnsvariable]} {
            upvar 1 [dict get $opts -columnsvariable] columnsVar
            set columnsVar $names
        }
        set left [lrange $rows $next end]
        set next [llength $rows]
        return [::tdbc::kovra::Reshape $names $left [dict get $opts -as]]
    }

    # $resultset foreach ?-as lists|dicts? ?-columnsvariable name? varName script: the rows
    # not read yet, reshaped in one pass, the script run on each at the caller's level.
    method foreach args {
        lassign [::tdbc::kovra::Options $args] opts rest
        if {[llength $rest] != 2} {
            return -code error -errorcode {TDBC GENERAL_ERROR HY000 {} wrongNumArgs} \
                "wrong # args: should be [lrange [info level 0] 0 1]\
                ?-option value?... ?--? varName script"
        }
        if {[dict exists $opts -columnsvariable]} {
            upvar 1 [dict get $opts -columnsvariable] columnsVar
            set columnsVar $names
        }
        lassign $rest varName script
        upvar 1 $varName row
        set left [::tdbc::kovra::Reshape $names [lrange $rows $next end] [dict get $opts -as]]
        foreach row $left {
            # A loop left early leaves the later rows to be read.
            incr next
            set code [catch {uplevel 1 $script} result options]
            switch -- $code {
                0 - 4 {}
                3 break
                2 {
                    set options [dict merge {-level 1} $options]
                    dict incr options -level
                    return -options $options $result
                }
                default { return -options $options $result }
            }
        }
        return
    }

    method nextresults {} {
        set next [llength $rows]
        return 0
    }
}

package provide tdbc::kovra 1.4
