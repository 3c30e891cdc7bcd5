// Veltrane's JSON API (/api/v1) and its event stream, with the access token: every change goes
// through the same routing service as the window and every other front end.
import WebSocket from 'ws'

export class ApiError extends Error {
	constructor(status, message) {
		super(message)
		this.status = status
	}
}

export class VeltraneApi {
	// base: "http://127.0.0.1:7474"; token: the service's access token.
	constructor(base, token) {
		this.base = base.replace(/\/+$/, '')
		this.token = token
		this.socket = null
	}

	// A request; resolves with the answer's JSON, rejects with the service's reason (its
	// {"error"}) and status.
	async call(method, path, body) {
		const headers = { Authorization: `Bearer ${this.token}` }
		if (body !== undefined) headers['Content-Type'] = 'application/json'
		const response = await fetch(this.base + path, {
			method,
			headers,
			body: body === undefined ? undefined : JSON.stringify(body),
			signal: AbortSignal.timeout(10000),
		})
		const text = await response.text()
		let json = {}
		try {
			json = text ? JSON.parse(text) : {}
		} catch {
			json = {}
		}
		if (!response.ok) throw new ApiError(response.status, json.error || `${response.status} ${response.statusText}`)
		return json
	}

	// Path parts are names of the user's: encoded, never spliced in as they are.
	static part(text) {
		return encodeURIComponent(String(text))
	}

	// Opens the event stream: onEvent(name, revision, data) for each event, onState(open, why)
	// when it opens or closes. Levels are asked for when `levels`.
	openEvents({ onEvent, onState, levels }) {
		this.closeEvents()
		const url = this.base.replace(/^http/, 'ws') + '/api/v1/events'
		const socket = new WebSocket(url, { headers: { Authorization: `Bearer ${this.token}` } })
		this.socket = socket
		socket.on('open', () => {
			if (levels) socket.send(JSON.stringify({ subscribe: 'levels' }))
		})
		socket.on('message', (raw) => {
			let message
			try {
				message = JSON.parse(raw.toString())
			} catch {
				return
			}
			if (message.event === 'ready') onState(true, '')
			else onEvent(message.event, message.revision, message.data)
		})
		socket.on('close', (code, reason) => {
			if (this.socket === socket) this.socket = null
			onState(false, reason.toString() || `closed (${code})`)
		})
		socket.on('error', (error) => onState(false, error.message))
	}

	closeEvents() {
		const socket = this.socket
		this.socket = null
		if (socket) {
			socket.removeAllListeners('close')
			socket.on('error', () => {})
			socket.terminate()
		}
	}
}
